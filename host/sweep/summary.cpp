/*
 * Reads and writes the sweep's CSV summary, which is both its result and its record of progress.
 * Two header lines, a comment with the fingerprint and the column names, tie the file to one
 * sweep; reading refuses a file whose header differs. The writer first loads and if necessary
 * repairs the file, then appends and flushes a row at a time, so a sweep cut short loses at most
 * the row being written. A full rewrite goes through a temporary file.
 */
#include "summary.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "number_text.hpp"

namespace fs = std::filesystem;

namespace zelsweep {

namespace {

// Compared as a whole on reading, so changing this wording makes existing summaries count as
// foreign.
std::string header_comment(const Sweep& s) {
    return "# zelhost sweep summary; fingerprint " + s.fingerprint() + "; runs " + std::to_string(s.total_runs);
}
std::string header_line(const Sweep& s) {
    std::string h;
    for (const auto& c : summary_columns(s)) h += (h.empty() ? "" : ",") + c;
    return h;
}
// Doubles quotes as CSV does, so say "hi" becomes "say ""hi""". Line breaks turn into spaces
// because read_summary takes one line per row.
std::string quoted(const std::string& text) {
    std::string q = "\"";
    for (char c : text) {
        if (c == '"') q += "\"\"";
        else if (c == '\n' || c == '\r') q += ' ';
        else q += c;
    }
    return q + "\"";
}

}  // namespace

// NaN is spelled here, so that its sign does not show in the file.
std::string exact(double v) {
    return std::isnan(v) ? "nan" : zelhost::exact_text(v);
}

// The one definition of the column order: format_row must emit its fields in this order, and
// rerun_on_resume counts on status following the metrics.
std::vector<std::string> summary_columns(const Sweep& s) {
    std::vector<std::string> c = {"run"};
    for (const auto& a : s.axes) c.push_back(a.name);
    for (const auto& m : s.metrics) c.push_back(m.name);
    for (const char* f : {"status", "wall_time", "steps", "message"}) c.push_back(f);
    return c;
}

std::string format_row(const Sweep& s, const Row& r) {
    std::vector<std::string> fields = {std::to_string(r.run)};
    for (double v : r.values) fields.push_back(exact(v));
    // A run without metrics, such as one that crashed, still gets its empty fields; read_summary
    // drops rows with a wrong number of them.
    for (std::size_t i = 0; i < s.metrics.size(); ++i) fields.push_back(i < r.metrics.size() ? exact(r.metrics[i]) : "");
    fields.insert(fields.end(), {r.status, zelhost::fixed_text(r.wall_seconds, 3), r.steps >= 0 ? std::to_string(r.steps) : "", quoted(r.message)});
    std::string line = fields[0];
    for (std::size_t i = 1; i < fields.size(); ++i) line.append(",").append(fields[i]);
    return line;
}

// Undoes quoted: `3,"a ""b"", c",x` gives the fields 3, then a "b", c, then x. An empty line gives
// one empty field.
std::vector<std::string> split_csv(const std::string& line) {
    std::vector<std::string> fields(1);
    bool in_quotes = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (in_quotes) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') fields.back() += '"', ++i;
            else if (c == '"') in_quotes = false;
            else fields.back() += c;
        } else if (c == '"') in_quotes = true;
        else if (c == ',') fields.emplace_back();
        else fields.back() += c;
    }
    return fields;
}

// Only the status error asks for another run; timeout, crashed, failed and invalid stand as
// results. With 2 axes and 1 metric the status is field 4, counted from 0.
bool rerun_on_resume(const Sweep& s, const std::string& line) {
    const auto f = split_csv(line);
    const std::size_t status = 1 + s.axes.size() + s.metrics.size();
    return status < f.size() && f[status] == "error";
}

// Returns the usable rows as raw lines by run number. A file that is absent or empty gives no
// rows.
std::map<std::size_t, std::string> read_summary(const Sweep& s, const std::string& path) {
    std::map<std::size_t, std::string> rows;
    std::error_code ec;
    if (!fs::exists(path, ec)) return rows;
    if (!fs::is_regular_file(path, ec))
        throw SweepError(path + ": not a regular file; expected the sweep's summary", kSweepOutputFailed);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SweepError(path + ": cannot read the summary", kSweepOutputFailed);
    std::ostringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    if (text.empty()) return rows;
    std::istringstream lines(text);
    std::string comment, header;
    std::getline(lines, comment);
    std::getline(lines, header);
    const std::string mine = header_comment(s);
    if (comment != mine || header != header_line(s)) {
        const auto at = comment.find("fingerprint ");
        // Skips the 12 characters of the label and quotes the 16 after it.
        const std::string theirs = at == std::string::npos ? "none" : comment.substr(at + 12, 16);
        throw SweepError(path + ": the summary of a different sweep (fingerprint " + theirs + ", this sweep " +
                             s.fingerprint() +
                             "; the base netlist, the axes, the draws or the metrics differ); will not resume into "
                             "it: remove it or choose another output folder",
                         kSweepForeignSummary);
    }
    const std::size_t expected = summary_columns(s).size();
    const bool torn = text.back() != '\n';
    std::string line;
    while (std::getline(lines, line)) {
        // getline meets the end of the file within a line only when the final newline is missing,
        // so a torn last row is dropped even if it has the right number of fields.
        if (lines.eof() && torn) break;  // cut off mid-write
        const auto f = split_csv(line);
        if (f.size() != expected) continue;
        char* end = nullptr;
        const unsigned long long run = std::strtoull(f[0].c_str(), &end, 10);
        // Rejects a number with trailing characters, such as 12x, and runs this sweep does not
        // have.
        if (*end || f[0].empty() || run >= s.total_runs) continue;
        // A run executed again has a second row further down, and the later one wins.
        rows.insert_or_assign(static_cast<std::size_t>(run), line);
    }
    return rows;
}

SummaryWriter::SummaryWriter(const Sweep& s, const std::string& path) : sweep_(s), path_(path) {
    // Comes first because it throws for another sweep's summary, before anything here could
    // overwrite it.
    std::map<std::size_t, std::string> kept = read_summary(s, path);
    // Rewritten when absent or torn, so appends start on a clean line.
    std::error_code ec;
    const bool clean = fs::exists(path, ec) && fs::file_size(path, ec) > 0 && [&] {
        std::ifstream in(path, std::ios::binary);
        in.seekg(-1, std::ios::end);
        return in.get() == '\n';
    }();
    // Without the rewrite, the next row would be glued to the torn one and both would be lost.
    if (!clean) write_summary(s, path, kept);
    file_ = std::fopen(path.c_str(), "a");
    if (!file_) throw SweepError("cannot write the summary " + path, kSweepOutputFailed);
}

SummaryWriter::~SummaryWriter() {
    if (file_) std::fclose(file_);
}

void SummaryWriter::close() {
    // file_ is cleared before fclose, so that the destructor does not close it again even if this
    // throws. No append may follow.
    std::FILE* f = std::exchange(file_, nullptr);
    if (f && std::fclose(f) != 0) throw SweepError("cannot write the summary " + path_ + ": " + std::strerror(errno), kSweepOutputFailed);
}

// Flushed row by row, so that finished runs survive if the sweep is killed.
void SummaryWriter::append(const Row& r) {
    const std::string line = format_row(sweep_, r) + "\n";
    if (std::fputs(line.c_str(), file_) < 0 || std::fflush(file_) != 0)
        throw SweepError("cannot write the summary " + path_, kSweepOutputFailed);
}

void write_summary(const Sweep& s, const std::string& path, const std::map<std::size_t, std::string>& rows) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << header_comment(s) << "\n" << header_line(s) << "\n";
        // The map gives the rows in run order, and the lines go out as they were read, with no
        // number reformatted.
        for (const auto& [run, line] : rows) out << line << "\n";
        out.close();
        if (!out) {
            std::error_code ignore;
            fs::remove(tmp, ignore);
            throw SweepError("cannot write the summary " + tmp, kSweepOutputFailed);
        }
    }
    std::error_code ec;
    // The rename replaces the old summary in one step, so a reader sees either the old file or the
    // complete new one.
    fs::rename(tmp, path, ec);
    if (ec) throw SweepError("cannot write the summary " + path + ": " + ec.message(), kSweepOutputFailed);
}

}  // namespace zelsweep
