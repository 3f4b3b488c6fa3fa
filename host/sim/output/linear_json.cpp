/*
 * Writes a linearized system as one JSON object, whose members appear in the order they are
 * assigned here, as ordered_json keeps it. E and A go out as sparse triplets read through one
 * shared column pattern, B and C as triplets built from index lists. The periodic and sampled
 * matrices are written as full rows, and only when their period is positive.
 */
#include "linear_json.hpp"

#include <nlohmann/json.hpp>
#include <ostream>

#include "json_layout.hpp"

namespace zelsim {

void write_json(const LinearSystem& s, std::ostream& out) {
    using json = nlohmann::ordered_json;
    // Sparse [row, column, value] triplets of the nonzero entries.
    auto triplets = [&](const std::vector<double>& values) {
        json t = json::array();
        // Entries colptr[c] to colptr[c + 1] - 1 belong to column c, so colptr needs size() + 1
        // elements. E and A use the same pattern, and each drops its own zeros here.
        for (std::size_t c = 0; c < s.size(); ++c)
            for (int64_t k = s.colptr[c]; k < s.colptr[c + 1]; ++k)
                if (const double v = values[static_cast<std::size_t>(k)]; v != 0)
                    t.push_back({s.rowind[static_cast<std::size_t>(k)], c, v});
        return t;
    };
    // Row i of a column-major matrix of `rows` rows.
    auto matrix = [](const std::vector<double>& m, std::size_t rows, std::size_t columns) {
        // With 2 rows and 2 columns, m = {1, 2, 3, 4} becomes [[1, 3], [2, 4]].
        json a = json::array();
        for (std::size_t i = 0; i < rows; ++i) {
            json row = json::array();
            for (std::size_t j = 0; j < columns; ++j) row.push_back(m[j * rows + i]);
            a.push_back(row);
        }
        return a;
    };
    json doc;
    doc["time"] = s.time;
    doc["n"] = s.size();
    doc["m"] = s.inputs.size();
    doc["p"] = s.outputs.size();
    doc["states"] = s.states;
    doc["differential"] = json::array();
    for (std::size_t i = 0; i < s.size(); ++i) doc["differential"].push_back(static_cast<bool>(s.differential[i]));
    doc["inputs"] = s.inputs;
    doc["outputs"] = s.outputs;
    doc["point"] = s.point;
    doc["E"] = triplets(s.e);
    doc["A"] = triplets(s.a);
    doc["B"] = json::array();
    // Input k has a single entry, -1, in column k at the row input_rows gives.
    for (std::size_t k = 0; k < s.input_rows.size(); ++k) doc["B"].push_back({s.input_rows[k], k, -1});
    // A negative row marks an input without a rate entry. Bd comes into being with its first
    // entry, so the member is absent when there are none.
    for (std::size_t k = 0; k < s.input_rate_rows.size(); ++k)  // a reduced network's input rates
        if (s.input_rate_rows[k] >= 0) doc["Bd"].push_back({s.input_rate_rows[k], k, -1});
    doc["C"] = json::array();
    for (std::size_t j = 0; j < s.output_columns.size(); ++j) doc["C"].push_back({j, s.output_columns[j], 1});
    doc["D"] = json::array();
    if (s.period > 0) {
        doc["period"] = s.period;
        doc["monodromy_states"] = s.monodromy_states;
        const std::size_t m = s.monodromy_states.size();
        doc["monodromy"] = matrix(s.monodromy, m, m);
    }
    if (s.sample_period > 0) {
        doc["sample_period"] = s.sample_period;
        doc["sampled_states"] = s.sampled_states;
        doc["sampled_point"] = s.sampled_point;
        doc["Phi"] = matrix(s.phi, s.sampled_states.size(), s.sampled_states.size());
        doc["Gamma"] = matrix(s.gamma, s.sampled_states.size(), s.inputs.size());
    }
    write_json_document(out, doc, {"m", "p"});
}

}  // namespace zelsim
