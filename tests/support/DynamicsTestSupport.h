#pragma once
// Helpers of the dynamics device tests: a double-precision model of the sidechain detector chain
// they share, a programme signal of changing level, and a run with or without a sidechain bus.

#include "support/BuiltinTestSupport.h"

namespace builtintest
{
/** The detector chain: a one-pole high-pass at "scHpf", then, with "scEqOn" and a gain of at
    least 0.01 dB, a peaking section (Q 1) at "scEqFreq", per channel. */
struct DetectorModel
{
    double hpL = 0, hpR = 0;
    double eq[2][5] {}, z[2][2] {};
    bool eqActive = false;
    double c = 0;

    void setUp (const Params& p, double sr)
    {
        c = std::exp (-2.0 * M_PI * p.at ("scHpf") / sr);
        eqActive = p.at ("scEqOn") >= 0.5f && std::abs (p.at ("scEqGain")) >= 0.01f;
        const double f = std::min ((double) p.at ("scEqFreq"), 0.45 * sr);
        const double w0 = 2.0 * M_PI * f / sr, alpha = std::sin (w0) / 2.0, A = std::pow (10.0, p.at ("scEqGain") / 40.0);
        const double a0 = 1 + alpha / A;
        for (auto& e : eq)
        {
            e[0] = (1 + alpha * A) / a0;
            e[1] = -2 * std::cos (w0) / a0;
            e[2] = (1 - alpha * A) / a0;
            e[3] = -2 * std::cos (w0) / a0;
            e[4] = (1 - alpha / A) / a0;
        }
    }

    double run (double x, int ch)
    {
        double& s = ch == 0 ? hpL : hpR;
        s = c * s + (1 - c) * x;
        double y = x - s;
        if (eqActive)
        {
            const double out = eq[ch][0] * y + z[ch][0];
            z[ch][0] = eq[ch][1] * y - eq[ch][3] * out + z[ch][1];
            z[ch][1] = eq[ch][2] * y - eq[ch][4] * out;
            y = out;
        }
        return y;
    }
};

/** A test signal whose level steps through quiet, loud and silent passages. */
inline std::vector<std::vector<double>> program (int frames, unsigned seed)
{
    juce::Random random ((juce::int64) seed);
    std::vector<std::vector<double>> s (2, std::vector<double> ((size_t) frames));
    for (int i = 0; i < frames; ++i)
    {
        const double level = (i / 3000) % 3 == 0 ? 0.9 : ((i / 3000) % 3 == 1 ? 0.05 : 0.0005);
        for (auto& ch : s)
            ch[(size_t) i] = level * std::sin (2 * M_PI * 900.0 * i / 48000.0 + (&ch == &s[1] ? 0.7 : 0)) * (0.8 + 0.2 * random.nextDouble());
    }
    return s;
}

/** Runs `in` through a new device of the kind with the plain values set, in blocks of `block`,
    with a stereo sidechain bus carrying `side` when one is given (else the bus stays disabled),
    or with a mono main bus when `monoMain` is set (then only in[0] is used). Returns the
    output; `in` and `side` are rounded to float in place, so a model sees what the device saw. */
inline juce::AudioBuffer<float> runDynamics (const char* kind, const Params& p, std::vector<std::vector<double>>& in,
                                             std::vector<std::vector<double>>* side, int block, bool monoMain = false)
{
    auto device = createBuiltinEffect (kind);
    auto layout = device->getBusesLayout();
    if (side != nullptr)
        layout.inputBuses.getReference (1) = juce::AudioChannelSet::stereo();
    const int mainChannels = monoMain ? 1 : 2;
    if (monoMain)
    {
        layout.inputBuses.getReference (0) = juce::AudioChannelSet::mono();
        layout.outputBuses.getReference (0) = juce::AudioChannelSet::mono();
    }
    EXPECT_TRUE (device->setBusesLayout (layout));
    device->prepareToPlay (48000.0, block);
    for (const auto& [id, value] : p)
        set (*device, id, value);

    const int frames = (int) in[0].size();
    juce::AudioBuffer<float> buffer (mainChannels + (side != nullptr ? 2 : 0), frames);
    for (int i = 0; i < frames; ++i)
    {
        for (int ch = 0; ch < mainChannels; ++ch)
        {
            buffer.setSample (ch, i, (float) in[(size_t) ch][(size_t) i]);
            in[(size_t) ch][(size_t) i] = buffer.getSample (ch, i);
        }
        if (side != nullptr)
            for (int ch = 0; ch < 2; ++ch)
            {
                buffer.setSample (mainChannels + ch, i, (float) (*side)[(size_t) ch][(size_t) i]);
                (*side)[(size_t) ch][(size_t) i] = buffer.getSample (mainChannels + ch, i);
            }
    }
    run (*device, buffer, block);
    return buffer;
}
} // namespace builtintest
