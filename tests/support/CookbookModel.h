#pragma once
// Second-order sections in double precision, for the device tests' models: the cookbook forms
// (low-pass, high-pass, peaking, low and high shelf) in transposed direct form II.

#include <algorithm>
#include <cmath>

namespace builtintest
{
struct Section
{
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;
    double run (double x)
    {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

enum class Form { lowPass, highPass, peak, lowShelf, highShelf };

/** The cookbook section at f (held to 20 Hz .. 0.45·sr), normalised by a0; α = sin ω / 2q. */
inline Section cookbook (Form form, double f, double q, double gainDb, double sr)
{
    f = f < 20 ? 20 : std::min (f, 0.45 * sr);
    const double w = 2 * M_PI * f / sr, cw = std::cos (w), alpha = std::sin (w) / (2 * q);
    const double A = std::pow (10.0, gainDb / 40), sq = 2 * std::sqrt (A) * alpha;
    double b[3], a[3];
    switch (form)
    {
        case Form::lowPass: b[0] = b[2] = (1 - cw) / 2; b[1] = 1 - cw; a[0] = 1 + alpha; a[1] = -2 * cw; a[2] = 1 - alpha; break;
        case Form::highPass: b[0] = b[2] = (1 + cw) / 2; b[1] = -(1 + cw); a[0] = 1 + alpha; a[1] = -2 * cw; a[2] = 1 - alpha; break;
        case Form::peak: b[0] = 1 + alpha * A; b[1] = -2 * cw; b[2] = 1 - alpha * A; a[0] = 1 + alpha / A; a[1] = -2 * cw; a[2] = 1 - alpha / A; break;
        case Form::lowShelf:
            b[0] = A * ((A + 1) - (A - 1) * cw + sq); b[1] = 2 * A * ((A - 1) - (A + 1) * cw); b[2] = A * ((A + 1) - (A - 1) * cw - sq);
            a[0] = (A + 1) + (A - 1) * cw + sq; a[1] = -2 * ((A - 1) + (A + 1) * cw); a[2] = (A + 1) + (A - 1) * cw - sq; break;
        case Form::highShelf:
            b[0] = A * ((A + 1) + (A - 1) * cw + sq); b[1] = -2 * A * ((A - 1) + (A + 1) * cw); b[2] = A * ((A + 1) + (A - 1) * cw - sq);
            a[0] = (A + 1) - (A - 1) * cw + sq; a[1] = 2 * ((A - 1) - (A + 1) * cw); a[2] = (A + 1) - (A - 1) * cw - sq; break;
    }
    return { b[0] / a[0], b[1] / a[0], b[2] / a[0], a[1] / a[0], a[2] / a[0] };
}
} // namespace builtintest
