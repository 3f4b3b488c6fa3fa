// Numbers as text: the same bytes printf's %g and %f give, which every trace,
// table and message of the host was written with before it used to_chars.
#include "number_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

using namespace zelhost;

namespace {

// The format must contain ".*", which takes digits as the precision. The longest text is the
// largest double with three decimals, 309 digits before the point, so 512 bytes are enough.
std::string printf_text(const char* format, int digits, double v) {
    char buf[512];
    std::snprintf(buf, sizeof buf, format, digits, v);
    return buf;
}

// Chosen for the edges of the format: signed zero, the smallest subnormal, the largest double,
// non-finite values, and rounding that changes the notation. 9.9999999e-5 is 0.0001 at two digits
// but 9.9999999e-05 at nine.
const double kValues[] = {0.0, -0.0, 1.0, 100.0, 123456.0, 1234567.0, 0.1, 1.0 / 3, -2.5e-5, 1e-4, 9.9999999e-5,
                          99999.95, 1e16, 1e21, 6.02214076e23, 5e-324, std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN()};

}  // namespace

TEST(NumberText, GeneralAndFixedAreThoseOfPrintf) {
    for (const double v : kValues) {
        for (const int digits : {1, 2, 3, 4, 6, 8, 9, 10, 12, 17})
            EXPECT_EQ(general_text(v, digits), printf_text("%.*g", digits, v)) << digits << " " << v;
        EXPECT_EQ(exact_text(v), printf_text("%.*g", 17, v)) << v;
        EXPECT_EQ(fixed_text(v, 3), printf_text("%.*f", 3, v)) << v;
    }
}

// The %g rules still apply to the shortest digits: 100 needs one digit, and %.1g writes that as
// 1e+02. Comparing text also lets nan be checked, which would not equal itself as a number.
TEST(NumberText, ShortestReadsBackInTheFewestDigitsOfPercentG) {
    const struct {
        double v;
        const char* text;
    } cases[] = {{0.1, "0.1"},       {100.0, "1e+02"},     {1200000.0, "1.2e+06"}, {1.0 / 3, "0.3333333333333333"},
                 {-0.0, "-0"},       {5e-324, "5e-324"},   {2.5, "2.5"},              {0.30000000000000004, "0.30000000000000004"},
                 {std::numeric_limits<double>::infinity(), "inf"}, {std::numeric_limits<double>::quiet_NaN(), "nan"}};
    for (const auto& c : cases) EXPECT_EQ(shortest_text(c.v), c.text) << c.text;
}
