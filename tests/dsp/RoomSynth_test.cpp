// Synthesised room impulse responses: lengths, taps, reflections, noise and part energies.
#include "processor/dsp/RoomSynth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace quelto;

namespace
{
// Sum of squares; widening one factor first keeps each product in double precision.
double energy (const std::vector<float>& v)
{
    double s = 0;
    for (float x : v)
        s += double (x) * x;
    return s;
}

// Returns the size when every sample is zero, so a silent part cannot pass for one that starts at
// an expected index.
size_t firstNonZero (const std::vector<float>& v)
{
    for (size_t k = 0; k < v.size(); ++k)
        if (v[k] != 0.0f)
            return k;
    return v.size();
}

struct Parts
{
    RoomIRParts left, right;
};

Parts partsOf (int row, double rate = 48000.0, double decay = 2.5, double darkness = 0.5)
{
    Parts p;
    // The seed per row is the one PartsAreScaledToTheirEnergies gives to the full synthesis, so
    // both draw the same noise.
    synthesizeRoomIRParts (micConfigs[row], rate, decay, darkness, roomNoiseSeedBase + row, p.left, p.right);
    return p;
}
} // namespace

TEST (RoomSynth, NoiseFromTheSeededMersenneTwister)
{
    RoomNoise noise (1000);
    EXPECT_NEAR (noise.next(), -0.588957, 5e-7);
    EXPECT_NEAR (noise.next(), 0.220766, 5e-7);
    EXPECT_NEAR (noise.next(), -0.979483, 5e-7);
}

TEST (RoomSynth, ResponseLengths)
{
    struct Case
    {
        int row;
        double rate, decay;
        int length;
    };
    // The lengths equal the rate times the sum of 1.15 × decay and the row's tail onset, cut to
    // whole samples: row 0 at 44100 Hz gives 44100 × (2.875 + 0.012) = 127316.7, so 127316.
    const Case cases[] = {
        { 0, 48000, 2.5, 138576 }, { 1, 48000, 2.5, 139680 }, { 2, 48000, 2.5, 141600 },
        { 0, 44100, 2.5, 127316 }, { 1, 44100, 2.5, 128331 }, { 2, 44100, 2.5, 130095 },
        { 2, 48000, 12.0, 665999 }, // 13.875 s falls just below 666,000 samples in double precision
    };
    for (const auto& c : cases)
        EXPECT_EQ (roomIRLength (micConfigs[c.row], c.rate, c.decay), c.length) << c.row << " " << c.rate;

    // The vectors start with unequal sizes and old content: the synthesis has to resize both.
    std::vector<float> left (10, 7.0f), right (3, 7.0f);
    synthesizeRoomIR (micConfigs[2], 48000.0, 12.0, 0.5, left, right, 1002);
    EXPECT_EQ (left.size(), 665999u);
    EXPECT_EQ (right.size(), 665999u);
}

TEST (RoomSynth, DirectTapsAndTailOnsets)
{
    struct Case
    {
        int row;
        std::vector<std::pair<size_t, float>> direct;
        size_t tailStart; // the first late sample; it is 0 because the fade-in starts from silence
    };
    // At 48 samples per millisecond the tails start 12, 35 and 75 ms in. The four taps of row 1
    // sum to 1; row 2 has no direct sound.
    const Case cases[] = {
        { 0, { { 279, 1.0f } }, 576 },
        { 1, { { 1399, 0.2f }, { 1400, 0.3f }, { 1401, 0.3f }, { 1402, 0.2f } }, 1680 },
        { 2, {}, 3600 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.row);
        const auto p = partsOf (c.row);
        for (const auto* ch : { &p.left, &p.right })
        {
            double want = 0;
            for (auto [index, value] : c.direct)
            {
                EXPECT_EQ (ch->direct[index], value) << index;
                want += double (value) * value;
            }
            // Squares cannot cancel, so a tap missing from the list would push the energy above
            // the expected sum. For row 2 that sum is 0.
            EXPECT_DOUBLE_EQ (energy (ch->direct), want) << "no other direct taps";
            EXPECT_EQ (ch->late[c.tailStart], 0.0f);
            EXPECT_EQ (firstNonZero (ch->late), c.tailStart + 1);
        }
        if (c.row == 2)
        {
            EXPECT_EQ (energy (p.left.early) + energy (p.right.early), 0.0);
        }
    }
}

TEST (RoomSynth, EarlyReflectionsBeforeNormalisation)
{
    const auto twoMetre = partsOf (0);
    EXPECT_NEAR (twoMetre.left.early[937], 0.654493, 5e-7);
    EXPECT_NEAR (twoMetre.left.early[1049], 0.561721, 5e-7);
    for (size_t k = 0; k < twoMetre.left.early.size(); ++k)
    {
        // 48 × 7 and 48 × 35 give the bounds 336 and 1680, both still allowed to hold a
        // reflection.
        if (k < 336 || k > 1680)
        {
            ASSERT_EQ (twoMetre.left.early[k], 0.0f) << "reflections only between 7 and 35 ms, at " << k;
        }
    }

    const auto audience = partsOf (1);
    EXPECT_NEAR (audience.left.early[1751], -0.975027, 5e-7);

    // The stream continues into the right channel, so its pattern differs from the left one.
    for (const auto* p : { &twoMetre, &audience })
    {
        EXPECT_NE (p->left.early, p->right.early);
        EXPECT_EQ (p->left.direct, p->right.direct);
    }
}

TEST (RoomSynth, ReflectionsBeyondTheEndLandOnTheLastSample)
{
    MicConfig cfg = micConfigs[0];
    // The response is 1000 × 1.15 × 0.3 = 345 samples long, while reflections at 0.5 to 0.6 s
    // would fall on samples 500 to 600. They must all end up on index 344.
    cfg.lateOnset = 0.0;
    cfg.earlyMin = 0.5;
    cfg.earlyMax = 0.6;
    RoomIRParts left, right;
    synthesizeRoomIRParts (cfg, 1000.0, 0.3, 0.5, 1000, left, right); // 345 samples
    ASSERT_EQ (left.early.size(), 345u);
    EXPECT_EQ (firstNonZero (left.early), 344u);
    EXPECT_EQ (firstNonZero (right.early), 344u);
}

TEST (RoomSynth, PartsAreScaledToTheirEnergies)
{
    for (int row = 0; row < numMics; ++row)
    {
        SCOPED_TRACE (row);
        const auto& cfg = micConfigs[row];
        const auto p = partsOf (row);
        std::vector<float> left, right;
        synthesizeRoomIR (cfg, 48000.0, 2.5, 0.5, left, right, roomNoiseSeedBase + row);

        for (auto [parts, out] : { std::pair { &p.left, &left }, std::pair { &p.right, &right } })
        {
            // Energy grows with the square of the gain, so a part of energy 4 with a target of 1
            // gets 0.5. A target of 0 returns 0 and avoids dividing by the energy of a silent
            // part.
            const auto gain = [] (double e, const std::vector<float>& part) {
                return e > 0 ? (float) std::sqrt (e / energy (part)) : 0.0f;
            };
            const float gD = gain (cfg.directE, parts->direct), gE = gain (cfg.earlyE, parts->early),
                        gL = gain (cfg.lateE, parts->late);
            for (size_t k = 0; k < out->size(); k += 97)
                ASSERT_NEAR ((*out)[k], gD * parts->direct[k] + gE * parts->early[k] + gL * parts->late[k], 1e-7) << k;
            // The tolerance is wide because overlapping parts add cross terms to the three target
            // energies.
            EXPECT_NEAR (energy (*out), 1.0, 0.1) << "about unit energy per channel";
        }
    }
}

TEST (RoomSynth, LateTailStereoShare)
{
    MicConfig cfg = micConfigs[2];
    cfg.stereo = 0.0;
    RoomIRParts left, right;
    synthesizeRoomIRParts (cfg, 48000.0, 0.5, 0.5, 1000, left, right);
    EXPECT_EQ (left.late, right.late) << "no per-channel noise: both channels carry the same tail";

    cfg.stereo = 1.0;
    synthesizeRoomIRParts (cfg, 48000.0, 0.5, 0.5, 1000, left, right);
    // Normalised correlation: 1 for identical channels, near 0 for independent noise. Dividing by
    // both energies makes the limit independent of level.
    double cross = 0;
    for (size_t k = 0; k < left.late.size(); ++k)
        cross += double (left.late[k]) * right.late[k];
    EXPECT_LT (std::abs (cross) / std::sqrt (energy (left.late) * energy (right.late)), 0.05);
}

TEST (RoomSynth, DarknessDampsTheHighBandAndIsCappedAtOne)
{
    // The ambience row adds 0.12: darkness 0.9 and 1 both reach the cap.
    const auto capped = partsOf (2, 48000.0, 2.5, 0.9);
    EXPECT_EQ (capped.left.late, partsOf (2, 48000.0, 2.5, 1.0).left.late);

    const auto light = partsOf (2, 48000.0, 2.5, 0.0);
    // With the row's addition these are 0.12 and 0.22, both below the cap, so the tails must
    // differ.
    EXPECT_NE (light.left.late, partsOf (2, 48000.0, 2.5, 0.1).left.late);

    // Half a second in, the high band of the capped tail (decay 0.2 × 2.5 s) is gone: the tail is dull.
    const auto roughness = [] (const Parts& p) {
        // Energy of the sample-to-sample steps over the energy of the signal: about 2 for white
        // noise, near 0 for a dull tail. The ratio cancels the level, so tails that have decayed
        // by different amounts can be compared.
        double diff = 0, sum = 0;
        for (size_t k = 24000; k < 28800; ++k)
        {
            diff += std::pow (double (p.left.late[k]) - p.left.late[k - 1], 2.0);
            sum += double (p.left.late[k]) * p.left.late[k];
        }
        return diff / sum;
    };
    EXPECT_LT (roughness (capped), 0.5 * roughness (light));
}
