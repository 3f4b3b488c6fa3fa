// Reading values out of a parsed TOML file, every refusal naming the file, the
// line and the key: "<file>:<line>: '<key>': <what was expected>", thrown as an
// Error (constructible from the message). The netlist reader and the sweep
// reader derive from it, each with its own error type.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <toml++/toml.h>

#include "excerpt.hpp"
#include "suggest.hpp"

namespace zelsim {

// "<file>:<line>: <what the parser says>", with how to mend what TOML forbids
// and a reader is likely to write: an inline table over several lines.
inline std::string toml_parse_message(const toml::parse_error& e, const std::string& file) {
    const std::string what(e.description());
    std::string m = file + ":" + std::to_string(e.source().begin.line) + ": " + what;
    if (what.find("inline table") != std::string::npos && what.find("'\\n'") != std::string::npos)
        m += "\n  hint: TOML keeps an inline table { ... } on one line; write it on one line, or as a table of "
             "its own, e.g. [components.NAME.parameters] with one key = value a line";
    return m;
}

template <class Error>
class TomlReader {
public:
    explicit TomlReader(std::string file) : file_(std::move(file)) {}

    [[noreturn]] void fail(int64_t line, const std::string& name, const std::string& expected) const {
        throw Error(message(line, name, expected));
    }
    std::string message(int64_t line, const std::string& name, const std::string& expected) const {
        return file_ + ":" + std::to_string(line) + ": '" + zelhost::excerpt(name) + "': " + expected;
    }
    static int64_t line_of(const toml::node& n) { return static_cast<int64_t>(n.source().begin.line); }

    double number(const toml::node& n, const std::string& name) const {
        if (auto v = n.value<double>()) {
            if (!std::isfinite(*v)) fail(line_of(n), name, "expected a finite number");
            return *v;
        }
        fail(line_of(n), name, "expected a number");
    }
    double number_in(const toml::table& t, const char* key, const std::string& where,
                     std::optional<double> dflt = {}) const {
        const toml::node* n = t.get(key);
        if (!n) {
            if (dflt) return *dflt;
            fail(line_of(t), where + "." + key, "missing; expected a number");
        }
        return number(*n, where + "." + key);
    }
    std::string string(const toml::node& n, const std::string& name) const {
        if (auto v = n.value<std::string>()) return *v;
        fail(line_of(n), name, "expected a string");
    }
    std::string string_in(const toml::table& t, const char* key, const std::string& where) const {
        const toml::node* n = t.get(key);
        if (!n) fail(line_of(t), where + "." + key, "missing; expected a string");
        return string(*n, where + "." + key);
    }
    const toml::table& table(const toml::node& n, const std::string& name) const {
        if (const auto* t = n.as_table()) return *t;
        fail(line_of(n), name, "expected a table");
    }
    const toml::array& array(const toml::node& n, const std::string& name) const {
        if (const auto* a = n.as_array()) return *a;
        fail(line_of(n), name, "expected an array");
    }
    // Every key of t among `allowed`; `where` "" for the file's top level. A typo is answered with
    // the key meant ("did you mean 'stop_time'?"), else with the keys allowed.
    void check_keys(const toml::table& t, const std::string& where, const std::set<std::string>& allowed) const {
        for (const auto& [k, v] : t) {
            const std::string key(k.str());
            if (allowed.count(key)) continue;
            const std::vector<std::string> known(allowed.begin(), allowed.end());
            const std::string hint = key.size() <= 100 ? zelhost::did_you_mean(key, known) : "";
            fail(line_of(v), where.empty() ? key : where + "." + key,
                 "unknown key" + (hint.empty() ? "; expected one of: " + zelhost::joined(known) : hint));
        }
    }

protected:
    std::string file_;
};

}  // namespace zelsim
