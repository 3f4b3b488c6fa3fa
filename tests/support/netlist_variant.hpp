// A netlist (or another TOML input) changed in a few places for one test: parsed, edited as a table,
// written to a file of its own. Edits name what they change by its path:
//   simulation.stop_time             a key of a table (tables made as needed)
//   input[2].constant                the third table of an array of tables
//   input[var=a.amp].constant        the table of that array whose var is a.amp
//   initial."motor.w"                a key holding dots, quoted
// A path that leads nowhere throws, so a netlist that changed under the test
// fails it instead of silently running unchanged.
#pragma once

#include <toml++/toml.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zeltest {

class NetlistVariant {
public:
    static NetlistVariant from_file(const std::filesystem::path& path) { return NetlistVariant(toml::parse_file(path.string())); }
    static NetlistVariant from_text(std::string_view text) { return NetlistVariant(toml::parse(text)); }

    template <class T>
    NetlistVariant& set(std::string_view path, T&& value) {
        auto [table, key] = parent(path, true);
        table->insert_or_assign(key, std::forward<T>(value));
        return *this;
    }
    // Removes the key; a key already absent is no error.
    NetlistVariant& erase(std::string_view path) {
        auto [table, key] = parent(path, false);
        if (table != nullptr) table->erase(key);
        return *this;
    }
    // Appends to the array at path.
    template <class T>
    NetlistVariant& append(std::string_view path, T&& value) {
        array_at(path).push_back(std::forward<T>(value));
        return *this;
    }
    // Puts value first in the array at path.
    template <class T>
    NetlistVariant& prepend(std::string_view path, T&& value) {
        toml::array& a = array_at(path);
        a.insert(a.begin(), std::forward<T>(value));
        return *this;
    }
    template <class T>
    std::optional<T> get(std::string_view path) const {
        auto [table, key] = const_cast<NetlistVariant*>(this)->parent(path, false);
        if (table == nullptr) return std::nullopt;
        return (*table)[key].value<T>();
    }

    toml::table& root() { return root_; }
    std::string text() const {
        std::ostringstream s;
        s << root_ << "\n";
        return s.str();
    }
    // Writes the variant to path and returns the path.
    std::string write(const std::filesystem::path& path) const {
        std::ofstream(path) << text();
        return path.string();
    }

private:
    explicit NetlistVariant(toml::table root) : root_(std::move(root)) {}

    // One step of a path: a key, optionally followed by an index or a selector.
    struct Step {
        std::string key;
        std::optional<std::size_t> index;
        std::string match_key, match_value;  // [match_key=match_value]
    };

    static std::vector<Step> steps(std::string_view path) {
        std::vector<Step> out;
        std::size_t i = 0;
        while (i < path.size()) {
            Step s;
            if (path[i] == '"') {
                const std::size_t close = path.find('"', i + 1);
                if (close == std::string_view::npos) throw std::invalid_argument("unclosed quote in " + std::string(path));
                s.key = path.substr(i + 1, close - i - 1);
                i = close + 1;
            } else {
                const std::size_t end = path.find_first_of(".[", i);
                s.key = path.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
                i = end == std::string_view::npos ? path.size() : end;
            }
            if (i < path.size() && path[i] == '[') {
                const std::size_t close = path.find(']', i);
                if (close == std::string_view::npos) throw std::invalid_argument("unclosed [ in " + std::string(path));
                const std::string inner(path.substr(i + 1, close - i - 1));
                if (const std::size_t eq = inner.find('='); eq != std::string::npos) {
                    s.match_key = inner.substr(0, eq);
                    s.match_value = inner.substr(eq + 1);
                } else {
                    s.index = std::stoul(inner);
                }
                i = close + 1;
            }
            if (i < path.size() && path[i] == '.') ++i;
            out.push_back(std::move(s));
        }
        return out;
    }

    // The table an array step picks (null when none).
    static toml::table* pick(toml::array& a, const Step& s) {
        if (s.index) return *s.index < a.size() ? a[*s.index].as_table() : nullptr;
        for (auto& n : a)
            if (toml::table* t = n.as_table(); t && (*t)[s.match_key].value<std::string>() == s.match_value) return t;
        return nullptr;
    }

    // The table holding the path's last key, and that key; tables are made
    // along the way when `make`, otherwise a missing one gives null.
    std::pair<toml::table*, std::string> parent(std::string_view path, bool make) {
        const std::vector<Step> all = steps(path);
        if (all.empty() || all.back().index || !all.back().match_key.empty())
            throw std::invalid_argument("a path ends in a key: " + std::string(path));
        toml::table* t = &root_;
        for (std::size_t k = 0; k + 1 < all.size(); ++k) {
            const Step& s = all[k];
            toml::node* n = t->get(s.key);
            if (s.index || !s.match_key.empty()) {
                toml::table* picked = (n && n->is_array()) ? pick(*n->as_array(), s) : nullptr;
                if (picked == nullptr) throw std::out_of_range("no table at " + s.key + " in " + std::string(path));
                t = picked;
                continue;
            }
            if (n == nullptr && make) n = &t->insert_or_assign(s.key, toml::table{}).first->second;
            if (n == nullptr) return {nullptr, {}};
            if (!n->is_table()) throw std::out_of_range(s.key + " is no table in " + std::string(path));
            t = n->as_table();
        }
        return {t, all.back().key};
    }

    toml::array& array_at(std::string_view path) {
        auto [table, key] = parent(path, true);
        toml::array* a = (*table)[key].as_array();
        if (a == nullptr) throw std::out_of_range("no array at " + std::string(path));
        return *a;
    }

    toml::table root_;
};

// An inline table ({ a = 1, b = 2 }), as netlists write parameters and time functions.
inline toml::table inline_table(std::initializer_list<toml::impl::table_init_pair> entries) {
    toml::table t(entries);
    t.is_inline(true);
    return t;
}

}  // namespace zeltest
