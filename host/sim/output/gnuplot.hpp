// A picture drawn by gnuplot into a user's file without touching anything
// else there: the script and its data live in a private temporary folder that
// goes with the drawing, the picture replaces the output only once complete,
// and whatever gnuplot prints is kept for the caller to report, never left on
// the terminal. The terminal follows the output's extension: .png, .svg, .pdf.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zelsim {

// "" when the path names a format we draw (.png, .svg, .pdf), else why not.
std::string picture_format_error(const std::string& output);
// As above, and the output is a regular file or none yet in an existing
// folder: a picture replaces its file, so a folder, a device or a pipe is refused.
std::string picture_target_error(const std::string& output);

// A gnuplot single-quoted string: only the quote itself needs doubling; a
// line break would end the command, so control characters become spaces.
std::string gnuplot_quoted(const std::string& s);

// The "set terminal ..." line for each format.
struct GnuplotTerminals {
    std::string png, svg, pdf;
};

struct GnuplotOutcome {
    std::string error;                  // "" when the picture is in place
    std::vector<std::string> warnings;  // what gnuplot printed while it succeeded, a line each
};

class GnuplotPicture {
public:
    explicit GnuplotPicture(std::string output);
    ~GnuplotPicture();
    GnuplotPicture(const GnuplotPicture&) = delete;
    GnuplotPicture& operator=(const GnuplotPicture&) = delete;

    // A data file for the script, written into the private folder; returns its
    // path quoted for the script.
    std::string data(const std::string& name, const std::string& text);
    // The caller's `file` reached through a link (or a copy) in the private
    // folder, so that no user path is written into the script; quoted as above.
    std::string linked(const std::string& name, const std::string& file);

    // Runs `body` after the output's terminal and `set output`, then moves the
    // picture onto the output. The first failure of data() or linked() is the
    // outcome's error, and nothing is drawn.
    GnuplotOutcome draw(const GnuplotTerminals& terminals, const std::string& body);

private:
    std::string output_;
    std::filesystem::path folder_;
    std::string error_;
};

}  // namespace zelsim
