// Output stage: gains, hall hand-over, compressor design and steady gains, clip curve, display ring.
#include "processor/dsp/OutputStage.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

using namespace quelto;

namespace
{
// A hall that records how it is driven; its "reverb" is the input scaled by wetGain.
class FakeHall : public HallReverb
{
public:
    void prepare (double, int) override {}
    void release() override {}
    bool load (const float*, const float*, int, double) override { return true; }
    void reset() noexcept override { ++resets; }
    // Scales in place, so a buffer handed over by the stage comes back at half level with the
    // default wetGain. The counters let a test tell "not run" from "run but not heard".
    void process (float* left, float* right, int numSamples) noexcept override
    {
        ++runs;
        for (int i = 0; i < numSamples; ++i)
        {
            left[i] *= wetGain;
            right[i] *= wetGain;
        }
    }
    int responseLength() const noexcept override { return length; }
    bool responseWaiting() noexcept override { return false; }

    // The default length makes the hall count as loaded; at a length of 1 the stage runs it but
    // leaves its output out.
    int resets = 0, runs = 0, length = 1000;
    float wetGain = 0.5f;
};

// One segment's worth of buffers around an OutputStage.
struct Rig
{
    explicit Rig (int n, double rate = 48000.0) : voiceL (n), voiceR (n), bodyL (n), bodyR (n), mixL (n), mixR (n),
                                                  roomL (n), roomR (n), outL (n), outR (n)
    {
        stage.prepare (rate, 0.8f);
    }

    OutputSegment segment (bool stereoOut = true)
    {
        // The braces fill OutputSegment by position, so the order has to follow its members. The
        // length comes from voiceL, so the buffers must keep equal sizes. A null right output
        // stands for a mono buffer.
        return { voiceL.data(), voiceR.data(), bodyL.data(), bodyR.data(), mixL.data(), mixR.data(), roomL.data(),
                 roomR.data(), outL.data(), stereoOut ? outR.data() : nullptr, (int) voiceL.size() };
    }

    void run (bool stereoOut = true)
    {
        // The stage writes back through these arguments: a run can clear roomResetPending, and it
        // updates roomWasActive and scopePos, which carry over to the next run.
        stage.processSegment (segment (stereoOut), hall, { roomActive, roomResetPending, roomWasActive }, scope.data(),
                              scopePos);
    }

    // Unity mix and close microphone, so that the compressor sees the voice sum itself.
    void unityGains()
    {
        // The fields are current, target and coefficient. With current equal to target nothing
        // glides, so the first sample already has unity gain.
        stage.volume = { 1.0, 1.0, stage.volume.coeff };
        stage.close = { 1.0, 1.0, stage.close.coeff };
    }

    OutputStage stage;
    std::vector<double> voiceL, voiceR, bodyL, bodyR;
    std::vector<float> mixL, mixR, roomL, roomR, outL, outR;
    FakeHall hall;
    std::atomic<bool> roomActive { false }, roomResetPending { false };
    bool roomWasActive = false;
    std::array<std::atomic<float>, OutputStage::scopeSize> scope {};
    int scopePos = 0;
};

// The peak that leaves the stage for a steady input peak, after the envelope has settled.
double steadyOutput (double peak)
{
    OutputStage s;
    s.prepare (48000.0, 0.8f);
    // Needed because prepare() leaves the close gain at 0, which would silence the output when no
    // hall buffers are given.
    s.close = { 1.0, 1.0, s.close.coeff };
    std::vector<float> in (48000, (float) peak), out (48000);
    std::array<std::atomic<float>, OutputStage::scopeSize> scope {};
    int pos = 0;
    // Three seconds are 144000 samples, twelve times the 12000-sample time constant of the
    // release, the slower of the two, so the start value of the envelope no longer matters.
    for (int second = 0; second < 3; ++second)
        s.finish (in.data(), in.data(), nullptr, nullptr, out.data(), nullptr, 48000, scope.data(), pos);
    return out.back();
}
} // namespace

TEST (OutputStage, CompressorDesign)
{
    OutputStage s;
    s.prepare (48000.0, 0.8f);
    // The knee runs from -12 dB, 10^(-12/20) = 0.2512, to -4 dB, 10^(-4/20) = 0.631. Above it the
    // output rises 1 dB for 6 dB of input.
    EXPECT_EQ (s.kneeLow, 0.251188643150958);
    EXPECT_DOUBLE_EQ (s.ratioSlope, 1.0 / 6.0);
    EXPECT_EQ (s.kneeHighDb, -4.0);
    EXPECT_EQ (s.kneeHigh, 0.6309573444801932);
    EXPECT_NEAR (s.kneeCurve, 5.89652, 5e-6);
    EXPECT_NEAR (s.kneeOutDb, -7.90008, 5e-6);
    // A full-scale peak leaves the curve at -7.90008 + 4/6 = -7.233 dB, and 0.6 of that reduction
    // is the 4.34 dB of make-up.
    EXPECT_NEAR (s.makeupGain, 1.64817, 5e-6);
    EXPECT_NEAR (20.0 * std::log10 (s.makeupGain), 4.34, 0.005);
    // The envelope holds a gain, not a level: 1.0 means no reduction, so quiet input passes at its
    // settled gain from the first sample.
    EXPECT_EQ (s.envelope, 1.0);
}

TEST (OutputStage, RateDependentCoefficients)
{
    struct Case
    {
        double rate, attack, release, glide;
    };
    // Each coefficient is 1 - exp(-1 / samples). At 48 kHz the attack takes 96 samples (2 ms), the
    // release 12000 (250 ms) and the glide 960 (20 ms).
    for (const auto& c : { Case { 48000, 0.0103626, 0.0000833299, 0.00104112 },
                           Case { 44100, 0.0112738, 0.0000906988, 0.00113314 } })
    {
        OutputStage s;
        s.prepare (c.rate, 0.8f);
        // Dividing by the expected value makes the tolerance relative; an absolute 1e-5 would be
        // over a tenth of the release coefficient.
        EXPECT_NEAR (s.attackCoeff / c.attack, 1.0, 1e-5) << c.rate;
        EXPECT_NEAR (s.releaseCoeff / c.release, 1.0, 1e-5) << c.rate;
        for (const auto* g : { &s.dry, &s.body, &s.volume, &s.close })
            EXPECT_NEAR (g->coeff / c.glide, 1.0, 1e-5) << c.rate;
    }
}

TEST (OutputStage, PrepareSetsTheGainsAndTheVolumeStraightToItsTarget)
{
    OutputStage s;
    s.prepare (48000.0, 1.5f);
    EXPECT_EQ (s.dry.current, 1.0);
    EXPECT_EQ (s.body.current, 0.0);
    // 1.5 * 0.85 = 1.275. Starting at the target avoids a fade when playback begins.
    EXPECT_DOUBLE_EQ (s.volume.current, 1.275);
    EXPECT_EQ (s.close.current, 0.0);
}

TEST (OutputStage, BlockTargets)
{
    struct Case
    {
        const char* name;
        int body;
        float bodyMix, vol, micClose;
        double dry, bodyGain, volume, close;
    };
    // With a body, dry is 1 - 0.55 * mix and body is 2.2 * mix, so a mix of 0.3 gives 0.835 and
    // 0.66. Volume is 0.85 * vol, and close is 2 * micClose squared: 2 * 0.707 * 0.707 = 0.999698.
    const Case cases[] = {
        { "no body ignores the mix", 0, 0.9f, 0.8f, 0.707f, 1.0, 0.0, 0.68, 0.999698 },
        { "body at the default mix", 1, 0.3f, 0.8f, 0.0f, 0.835, 0.66, 0.68, 0.0 },
        { "full mix, loud", 6, 1.0f, 1.5f, 1.0f, 0.45, 2.2, 1.275, 2.0 },
        { "out-of-range body counts as a body", 9, 0.5f, 0.0f, 0.5f, 0.725, 1.1, 0.0, 0.5 },
    };
    for (const auto& c : cases)
    {
        OutputStage s;
        s.prepare (48000.0, 0.8f);
        s.setTargets (c.body, c.bodyMix, c.vol, c.micClose);
        EXPECT_NEAR (s.dry.target, c.dry, 1e-6) << c.name;
        EXPECT_NEAR (s.body.target, c.bodyGain, 1e-6) << c.name;
        EXPECT_NEAR (s.volume.target, c.volume, 1e-6) << c.name;
        EXPECT_NEAR (s.close.target, c.close, 1e-6) << c.name;
    }
}

TEST (OutputStage, GainsGlideWithATwentyMillisecondTimeConstant)
{
    SmoothedGain g { 0.0, 1.0, 1.0 - std::exp (-1.0 / 960.0) };
    for (int i = 0; i < 960; ++i)
        g.next();
    EXPECT_NEAR (g.current, 1.0 - std::exp (-1.0), 1e-9);

    // The mix uses each gain once per sample for both channels.
    Rig r (960);
    r.stage.setTargets (2, 0.5f, 0.8f, 0.0f);
    std::fill (r.voiceL.begin(), r.voiceL.end(), 1.0);
    // Opposite voices over an equal body make the channels differ: about 0.798 left and -0.325
    // right. Stepping the gains once per channel would glide them twice as far and miss both
    // values.
    std::fill (r.voiceR.begin(), r.voiceR.end(), -1.0);
    std::fill (r.bodyL.begin(), r.bodyL.end(), 0.5);
    std::fill (r.bodyR.begin(), r.bodyR.end(), 0.5);
    r.stage.mix (r.segment());
    const double dry = 1.0 + (0.725 - 1.0) * (1.0 - std::exp (-1.0));
    const double body = 1.1 * (1.0 - std::exp (-1.0));
    EXPECT_NEAR (r.mixL.back(), (dry + 0.5 * body) * 0.68, 1e-5);
    EXPECT_NEAR (r.mixR.back(), (-dry + 0.5 * body) * 0.68, 1e-5);
    const double firstDry = 1.0 - 0.275 * r.stage.dry.coeff, firstBody = 1.1 * r.stage.body.coeff;
    EXPECT_FLOAT_EQ (r.mixL.front(), (float) ((firstDry + 0.5 * firstBody) * 0.68)) << "gains step before the first sample";
}

TEST (OutputStage, KneeAndWantedGain)
{
    OutputStage s;
    s.prepare (48000.0, 0.8f);
    // Zero has no decibel value, so silence must take the path below the knee and give a finite
    // gain.
    EXPECT_EQ (s.wantedGain (0.0), 1.0);
    EXPECT_EQ (s.wantedGain (0.0001), 1.0);
    EXPECT_EQ (s.wantedGain (0.2), 1.0);
    EXPECT_EQ (s.wantedGain (s.kneeLow), 1.0);
    // Both formulas meet where the knee ends.
    EXPECT_NEAR (s.kneeOutput (s.kneeHigh), 0.402713, 5e-7);
    // The next double below kneeHigh still uses the knee curve, while kneeHigh itself uses the
    // straight line; a gap between them would be an audible step in gain.
    EXPECT_NEAR (s.kneeOutput (std::nextafter (s.kneeHigh, 0.0)), 0.402713, 5e-7);
    // The straight line gives -7.233 dB for a 0 dB peak, which is a gain of 10^(-7.233/20) =
    // 0.43484.
    EXPECT_NEAR (s.wantedGain (1.0), 0.43484, 5e-6);
    EXPECT_NEAR (s.wantedGain (0.5), 0.7633, 5e-5);
}

TEST (OutputStage, SteadyPeaksAfterSettling)
{
    struct Case
    {
        double in, out;
    };
    // For an input of 1.0: 0.43484 * 1.64817 = 0.7167, which the clip curve turns into 0.8352. An
    // input of 0.2 lies below the knee and gets make-up and clip alone.
    for (const auto& c : { Case { 0.2, 0.4512 }, Case { 0.5, 0.7654 }, Case { 1.0, 0.8352 }, Case { 4.0, 0.9531 } })
        EXPECT_NEAR (steadyOutput (c.in), c.out, 5e-5) << c.in;
}

TEST (OutputStage, SilenceIsMadeUpBeforeTheSoftClip)
{
    // Make-up times the slope of the clip curve at zero: 1.648 * 1.4394 = 2.372.
    EXPECT_NEAR (steadyOutput (1e-5) / 1e-5, 2.37, 0.005);
}

TEST (OutputStage, ClipCurve)
{
    struct Case
    {
        double in, out;
    };
    // The curve is tanh(1.2 * x) / tanh(1.2), hence the factor 1.19954 and exactly 1 at full
    // scale. Input is limited to -1..1 first; otherwise 3.0 would come out near 1.198.
    for (const auto& c : { Case { 3.0, 1.0 }, Case { -3.0, -1.0 }, Case { 1.0, 1.0 }, Case { -1.0, -1.0 }, Case { 0.0, 0.0 },
                           Case { 0.5, std::tanh (0.6) * 1.1995375441923508 } })
        EXPECT_NEAR (OutputStage::clip (c.in), c.out, 1e-15) << c.in;
    EXPECT_NEAR (OutputStage::clip (1e-6) / 1e-6, 1.44, 0.001);
}

TEST (OutputStage, HallOffLeavesTheCloseMicrophoneAlone)
{
    Rig r (256);
    r.unityGains();
    std::fill (r.voiceL.begin(), r.voiceL.end(), 0.1);
    std::fill (r.voiceR.begin(), r.voiceR.end(), 0.1);
    r.roomResetPending = true;
    r.run();
    EXPECT_EQ (r.hall.runs + r.hall.resets, 0);
    // The request has to outlast the time the hall is off, so that it is still there when the hall
    // starts.
    EXPECT_TRUE (r.roomResetPending.load());
    EXPECT_NEAR (r.outL.back(), OutputStage::clip (0.1 * r.stage.makeupGain), 1e-6);

    r.stage.close = { 0.0, 0.0, r.stage.close.coeff };
    r.run();
    EXPECT_EQ (r.outL.back(), 0.0f) << "no hall and no close microphone: silence";
}

TEST (OutputStage, HallSwitchedOnResetsInTheFirstTwoSegments)
{
    Rig r (64);
    r.roomResetPending = true; // the worker sets both flags
    r.roomActive = true;
    // The first segment resets because roomWasActive is false and leaves the pending flag set; the
    // second resets for that flag and clears it; the third finds neither reason.
    const int want[] = { 1, 2, 2 };
    for (int segment = 0; segment < 3; ++segment)
    {
        r.run();
        EXPECT_EQ (r.hall.resets, want[segment]) << segment;
        EXPECT_EQ (r.hall.runs, segment + 1);
        EXPECT_TRUE (r.roomWasActive);
    }
    EXPECT_FALSE (r.roomResetPending.load());

    // Off and on again between two segments: only the pending flag tells.
    r.roomResetPending = true;
    // roomWasActive is still true here, so without the flag the old reverb tail would carry on.
    r.run();
    EXPECT_EQ (r.hall.resets, 3);

    r.roomActive = false;
    r.run();
    EXPECT_FALSE (r.roomWasActive);
    EXPECT_EQ (r.hall.runs, 4) << "a stopped hall is not run";
}

TEST (OutputStage, HallIsAddedOnlyOnceItHoldsARealResponse)
{
    for (int length : { 1, 2 })
    {
        Rig r (128);
        r.unityGains();
        r.stage.close = { 0.0, 0.0, r.stage.close.coeff }; // hall only
        std::fill (r.voiceL.begin(), r.voiceL.end(), 0.1);
        std::fill (r.voiceR.begin(), r.voiceR.end(), -0.1);
        r.roomActive = true;
        r.hall.length = length;
        r.run();
        EXPECT_EQ (r.hall.runs, 1);
        // The mix must keep its 0.1 while the hall turns its copy into 0.05, because the close
        // microphone is taken from the mix afterwards.
        EXPECT_FLOAT_EQ (r.roomL.back(), 0.05f) << "the hall runs on a copy of the mix";
        EXPECT_FLOAT_EQ (r.mixL.back(), 0.1f);
        if (length == 1)
            EXPECT_EQ (r.outL.back(), 0.0f) << "the identity response held before the first load";
        else
            EXPECT_NEAR (r.outL.back(), OutputStage::clip (0.05 * r.stage.makeupGain), 1e-6);
        EXPECT_NEAR (r.outR.back(), -r.outL.back(), 1e-7);
    }
}

TEST (OutputStage, MonoBufferAndDisplayRing)
{
    Rig r (4);
    r.unityGains();
    r.voiceL = { 0.01, 0.02, 0.03, 0.04 };
    r.voiceR = { -0.03, 0.0, 0.05, 0.0 };
    // 9.0 lies outside the clip range, so any write to the right channel would show.
    r.outR.assign (4, 9.0f);
    r.scopePos = OutputStage::scopeSize - 2;
    r.run (false);

    EXPECT_EQ (r.scopePos, 2) << "the ring index wraps";
    EXPECT_EQ (r.outR, std::vector<float> (4, 9.0f)) << "only channel 0 exists";
    const int slots[] = { OutputStage::scopeSize - 2, OutputStage::scopeSize - 1, 0, 1 };
    for (int i = 0; i < 4; ++i)
    {
        // The right output is worked out here because the stage has no buffer for it, yet the
        // display still averages both channels. These peaks stay below the knee, so make-up and
        // clip are enough.
        const double right = OutputStage::clip (r.voiceR[(size_t) i] * r.stage.makeupGain);
        const double left = r.outL[(size_t) i];
        EXPECT_NEAR (r.scope[(size_t) slots[i]].load(), (left + right) * 0.5, 1e-6) << i;
    }
    EXPECT_EQ (r.scope[2].load(), 0.0f);
}

TEST (OutputStage, ZeroVolumeSilencesCloseMicrophoneAndHallInput)
{
    Rig r (512);
    // Prepared again at zero volume, since a glide down from 0.68 would let the first samples
    // through.
    r.stage.prepare (48000.0, 0.0f);
    // The close gain glides up towards 0.999698, so the silence has to come from the volume.
    r.stage.setTargets (0, 0.3f, 0.0f, 0.707f);
    std::fill (r.voiceL.begin(), r.voiceL.end(), 0.5);
    std::fill (r.voiceR.begin(), r.voiceR.end(), 0.5);
    r.roomActive = true;
    r.hall.wetGain = 1.0f;
    r.run();
    for (size_t i = 0; i < 512; ++i)
    {
        ASSERT_EQ (r.roomL[i], 0.0f) << i;
        ASSERT_EQ (r.outL[i], 0.0f) << i;
    }
}
