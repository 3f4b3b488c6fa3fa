// Report figures: panels by unit, labels, formats, and gnuplot kept out of the user's folders.
#include "figure.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;
using namespace zelsim;

namespace {

// Returns at most n leading bytes. A file that is missing or can't be opened yields an empty
// string, so comparing the result with expected text also checks that the file exists.
std::string head(const fs::path& p, std::size_t n) {
    std::ifstream in(p, std::ios::binary);
    std::string s(n, '\0');
    in.read(s.data(), static_cast<std::streamsize>(n));
    // A short file leaves the tail of s as NULs; cutting at gcount() keeps them out of
    // comparisons.
    return s.substr(0, static_cast<std::size_t>(in.gcount()));
}

struct FigureTest : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        // The name depends only on the seed and the test's name, so it can recur between runs.
        // Leftovers of an interrupted run are therefore removed first, which the file count in one
        // test relies on.
        dir = fs::temp_directory_path() / ("zel-figure-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                           "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::ofstream csv(dir / "trace.csv");
        csv << "time,motor.w,motor.tau,load.tau,ctl.u\n";
        // 51 rows, t from 0 to 0.5. At k = 10, t = 0.1 the row holds 3, 0.15, -0.02 and 1; the
        // integer division makes ctl.u a staircase from 0 to 5.
        for (int k = 0; k <= 50; ++k) {
            const double t = 0.01 * k;
            csv << t << "," << 30 * t << "," << 0.05 * (k % 7) << "," << -0.02 << "," << (k / 10) << "\n";
        }
        csv << "# incomplete: stopped\n";
    }
    void TearDown() override { fs::remove_all(dir); }
    Figure figure() const {
        // The numbers are CSV columns counted from 1, with time as column 1, so they must follow
        // the header written in SetUp.
        const std::vector<FigureSeries> series = {
            {"motor.w", "rad/s", 2}, {"motor.tau", "N*m", 3}, {"load.tau", "N*m", 4}, {"ctl.u", "1", 5, true}};
        // The quotes in the title check that such text survives the trip to gnuplot.
        return {"drive 'test'", panels_by_unit(series), {0.1, 0.3}};
    }
};

}  // namespace

TEST(FigureLayout, OnePanelPerUnitInOrderOfFirstAppearanceWithQuantityLabels) {
    const std::vector<FigureSeries> series = {
        {"a.i", "A", 2}, {"m.w", "rad/s", 3}, {"b.i", "A", 4}, {"x.k", "", 5}, {"y.q", "m^3", 6}};
    // a.i and b.i share a panel although m.w stands between them: five series, four panels.
    const auto panels = panels_by_unit(series);
    ASSERT_EQ(panels.size(), 4u);
    EXPECT_EQ(panels[0].series.size(), 2u);
    EXPECT_EQ(axis_label(panels[0].series), "current (A)");
    EXPECT_EQ(axis_label(panels[1].series), "angular velocity (rad/s)");
    // An empty unit leaves the bare name; a unit with no known quantity, as m^3 below, follows the
    // name in brackets.
    EXPECT_EQ(axis_label(panels[2].series), "x.k");
    EXPECT_EQ(axis_label(panels[3].series), "y.q (m^3)");
    EXPECT_EQ(axis_label({{"a.i", "A", 2}, {"m.w", "rad/s", 3}}), "value (mixed units)");
}

TEST(FigureLayout, FormatFromTheExtensionElseAClearError) {
    EXPECT_EQ(picture_format_error("a/b.png"), "");
    EXPECT_EQ(picture_format_error("b.SVG"), "");
    EXPECT_EQ(picture_format_error("b.pdf"), "");
    EXPECT_NE(picture_format_error("b.jpg").find("not .jpg"), std::string::npos);
    EXPECT_NE(picture_format_error("plot").find("no extension"), std::string::npos);
}

TEST_F(FigureTest, DrawsEachFormatWithoutTouchingFilesBesideTheOutput) {
    // Files a user may keep beside the picture, with the names older work files had.
    for (const char* name : {"p.png.dat", "p.png.gp", "figure.gp"}) std::ofstream(dir / name) << "mine\n";
    const struct {
        const char* file;
        const char* magic;
    } formats[] = {{"p.png", "\x89PNG"}, {"it's.svg", "<?xml"}, {"p.pdf", "%PDF"}};
    for (const auto& f : formats) {
        const fs::path out = dir / f.file;
        EXPECT_EQ(draw_figure(figure(), (dir / "trace.csv").string(), out.string()).error, "") << f.file;
        EXPECT_EQ(head(out, std::string(f.magic).size()), f.magic) << f.file;
    }
    for (const char* name : {"p.png.dat", "p.png.gp", "figure.gp"}) EXPECT_EQ(head(dir / name, 5), "mine\n") << name;
    std::size_t files = 0;
    // Each regular file adds 1: one trace, three pictures and three user files make 7.
    for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
    EXPECT_EQ(files, 7u) << "only the trace, the three pictures and the user's files";
}

TEST_F(FigureTest, AFailureLeavesAnExistingPictureAlone) {
    const fs::path out = dir / "p.png";
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // drawing starts.
    std::ofstream(out) << "older picture";
    EXPECT_NE(draw_figure(figure(), (dir / "missing.csv").string(), out.string()).error, "");
    EXPECT_EQ(head(out, 13), "older picture");
}

TEST_F(FigureTest, GnuplotsWarningsAreReturnedNotPrinted) {
    Figure flat = figure();
    flat.panels = {{{{"load.tau", "N*m", 4}}}};  // a constant: gnuplot widens the empty y range and says so
    ::testing::internal::CaptureStderr();
    const GnuplotOutcome drawn = draw_figure(flat, (dir / "trace.csv").string(), (dir / "flat.png").string());
    // This call also ends the capture, which works on the file descriptor and so includes a child
    // process's output.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(drawn.error, "");
    ASSERT_FALSE(drawn.warnings.empty());
    EXPECT_NE(drawn.warnings[0].find("empty y range"), std::string::npos) << drawn.warnings[0];
}
