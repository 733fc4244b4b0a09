// SPDX-License-Identifier: GPL-3.0-or-later
// CIELAB and the CIEDE2000 colour difference of linear sRGB colours (D65),
// for tests that judge a colour change as the eye would.
#pragma once

#include <algorithm>
#include <cmath>

namespace rawkiln::testing {

// Lab coordinates of one colour. Chroma and hue are taken straight from a and b, with hue in
// degrees in (-180, 180].
struct LabColour {
    double l, a, b;
    double chroma() const { return std::hypot(a, b); }
    double hueDegrees() const { return std::atan2(b, a) * 180.0 / M_PI; }
};

// Linear sRGB goes to XYZ, and X and Z are divided by the D65 white, so 1, 1, 1 maps to about L
// 100, a 0, b 0. f is the cube root above 216/24389 and a straight line below it, which keeps f
// continuous near black.
inline LabColour labOfLinearSrgb(double r, double g, double b)
{
    const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047;
    const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
    const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883;
    auto f = [](double t) { return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0; };
    return {116.0 * f(y) - 16.0, 500.0 * (f(x) - f(y)), 200.0 * (f(y) - f(z))};
}

// The smallest difference between two hue angles, in degrees.
inline double hueDifference(double h1, double h2)
{
    // Folds the absolute difference into 0..180. For example, 350 and 10 give 340, which folds to
    // 20.
    const double d = std::fmod(std::fabs(h1 - h2), 360.0);
    return d > 180.0 ? 360.0 - d : d;
}

inline double deltaE2000(const LabColour& p, const LabColour& q)
{
    const double rad = M_PI / 180.0;
    const double cm = (p.chroma() + q.chroma()) / 2.0;
    const double cm7 = std::pow(cm, 7.0);
    // G stretches a more the further the mean chroma lies below 25, so near-neutral colours weigh
    // more in hue.
    const double g = 0.5 * (1.0 - std::sqrt(cm7 / (cm7 + std::pow(25.0, 7.0))));
    const double a1 = (1.0 + g) * p.a, a2 = (1.0 + g) * q.a;
    const double c1 = std::hypot(a1, p.b), c2 = std::hypot(a2, q.b);
    auto hue = [](double b, double a) {
        if (a == 0.0 && b == 0.0) {
            return 0.0;
        }
        const double h = std::atan2(b, a) * 180.0 / M_PI;
        return h < 0.0 ? h + 360.0 : h;
    };
    // Hues are in [0, 360), and a colour with a' and b both 0 gets hue 0.
    const double h1 = hue(p.b, a1), h2 = hue(q.b, a2);
    double dh = 0.0;
    if (c1 * c2 != 0.0) {
        dh = h2 - h1;
        // The hue difference is wrapped into [-180, 180]. For h1 350 and h2 10, -340 becomes 20.
        // It stays 0 if either chroma is 0.
        dh += dh > 180.0 ? -360.0 : dh < -180.0 ? 360.0 : 0.0;
    }
    const double dL = q.l - p.l, dC = c2 - c1;
    const double dH = 2.0 * std::sqrt(c1 * c2) * std::sin(dh * rad / 2.0);
    const double lm = (p.l + q.l) / 2.0, cpm = (c1 + c2) / 2.0;
    // The mean hue is taken across 0. For 350 and 10 the sum is 360, which is not below 360, so it
    // becomes 0 before halving. With a zero chroma the plain sum stands.
    double hm = h1 + h2;
    if (c1 * c2 != 0.0) {
        if (std::fabs(h1 - h2) > 180.0) {
            hm += h1 + h2 < 360.0 ? 360.0 : -360.0;
        }
        hm /= 2.0;
    }
    const double t = 1.0 - 0.17 * std::cos((hm - 30.0) * rad) + 0.24 * std::cos(2.0 * hm * rad) +
                     0.32 * std::cos((3.0 * hm + 6.0) * rad) - 0.20 * std::cos((4.0 * hm - 63.0) * rad);
    const double theta = 30.0 * std::exp(-std::pow((hm - 275.0) / 25.0, 2.0));
    const double cpm7 = std::pow(cpm, 7.0);
    const double rc = 2.0 * std::sqrt(cpm7 / (cpm7 + std::pow(25.0, 7.0)));
    const double sl = 1.0 + 0.015 * (lm - 50.0) * (lm - 50.0) / std::sqrt(20.0 + (lm - 50.0) * (lm - 50.0));
    const double sc = 1.0 + 0.045 * cpm, sh = 1.0 + 0.015 * cpm * t;
    const double rt = -std::sin(2.0 * theta * rad) * rc;
    const double xl = dL / sl, xc = dC / sc, xh = dH / sh;
    // The weights kL, kC and kH are 1. rt couples the chroma and hue terms only near a mean hue of
    // 275.
    return std::sqrt(xl * xl + xc * xc + xh * xh + rt * xc * xh);
}

}  // namespace rawkiln::testing
