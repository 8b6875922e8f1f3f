// Note-on, voice choice, tuning, damper and pedal of the voice engine.
#include "SynthFixture.h"

#include "shapes/Mulberry32.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quelto;
using namespace quelto::test;

namespace
{
constexpr double ln1000 = 6.907755278982137;
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

// A mode's amplitude after n samples is exp(decayRate * n), with decayRate negative. This turns it
// into the seconds for a fall by a factor of 1000, or 60 dB. At 48 kHz a rate of -9.594e-5 per
// sample gives 1.5 s.
double ringTime (double decayRate, double rate) { return -ln1000 / (decayRate * rate); }
} // namespace

TEST (ModalSynthNotes, NoteOnBeforeAnyTemplateIsDroppedAndNotStored)
{
    auto s = std::make_unique<ModalSynth>();
    s->noteOn (60, 1.0);
    EXPECT_EQ (activeCount (*s), 0);
    // The counter moves with accepted strikes, so 0 shows that the note was refused before a voice
    // was touched.
    EXPECT_EQ (s->ageCounter, 0u);

    s->adoptTemplate (harmonicTemplate (4));
    EXPECT_EQ (activeCount (*s), 0) << "the early note must not sound when the template arrives";
    s->noteOn (60, 1.0);
    EXPECT_EQ (activeCount (*s), 1);
    EXPECT_EQ (s->ageCounter, 1u);
}

TEST (ModalSynthNotes, NonPositiveOrNaNVelocityIsANoteOff)
{
    // The NaN needs care in the engine: a check written as velocity <= 0 is false for it and would
    // let the note through.
    for (double velocity : { 0.0, -0.5, notANumber })
    {
        auto s = makeSynth (harmonicTemplate (4));
        s->noteOn (60, 1.0);
        s->noteOn (60, velocity);
        const auto& v = s->voices[0];
        // The voice was released, not cut: it stays active to ring out, and the unchanged age
        // counter shows that no second strike took place.
        EXPECT_TRUE (v.active) << velocity;
        EXPECT_FALSE (v.keyHeld) << velocity;
        EXPECT_EQ (s->ageCounter, 1u) << velocity;
    }
}

TEST (ModalSynthNotes, RestrikeReusesTheVoiceUntilANewTemplate)
{
    auto s = makeSynth (harmonicTemplate (8));
    s->noteOn (60, 1.0);
    render (*s, 256);
    // A copy, not a reference, because the restrike changes the voice in place. Nothing is
    // rendered between here and the comparison, so the motion must match exactly.
    const auto before = s->voices[0];
    s->noteOff (60);
    s->noteOn (60, 0.8);

    EXPECT_EQ (activeCount (*s), 1);
    const auto& v = s->voices[0];
    EXPECT_TRUE (v.keyHeld);
    // Age takes the value of the strike counter, so a restrike makes the voice the newest one for
    // stealing.
    EXPECT_EQ (v.age, 2u);
    for (int i = 0; i < v.modeCount; ++i)
    {
        EXPECT_EQ (v.re[i], before.re[i]) << i;
        EXPECT_EQ (v.im[i], before.im[i]) << i;
    }

    // The content is the same as before, so it is the act of adopting a template, not a difference
    // in its values, that stops the old voice from being reused.
    s->adoptTemplate (harmonicTemplate (8));
    s->noteOn (60, 1.0);
    EXPECT_EQ (activeCount (*s), 2) << "a new template gives the note a second voice";
    EXPECT_EQ (s->voices[1].im[0], 0.0) << "a new voice starts from rest";

    // One key now owns two voices, and the note-off has to reach both of them, not stop at the
    // first match.
    s->noteOff (60);
    EXPECT_FALSE (s->voices[0].keyHeld);
    EXPECT_FALSE (s->voices[1].keyHeld);
}

// The carried motion follows the template entry, not the mode's index, which shifts when an entry
// falls out of range.
TEST (ModalSynthNotes, RestrikeCarriesModesByTemplateEntry)
{
    auto s = makeSynth (makeTemplate ({ 0.02, 1, 2, 3 }));
    s->blockParams.grain = 0;
    s->blockParams.octave = 2; // entry 0 at 17.6 Hz: a mode
    s->noteOn (69, 1.0);
    render (*s, 300);
    const auto first = s->voices[0];
    ASSERT_EQ (first.modeCount, 4);

    // 0.02 * 440 = 8.8 Hz lies below the 12 Hz limit, so entry 0 drops out and entries 1 to 3 move
    // down to mode slots 0 to 2.
    s->blockParams.octave = 0; // entry 0 at 8.8 Hz: no mode
    s->noteOn (69, 1.0);
    const auto& v = s->voices[0];
    ASSERT_EQ (v.modeCount, 3);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ (v.templateIndex[i], i + 1);
        // Slot i now holds entry i + 1. Copying motion slot by slot would give each mode the swing
        // of its lower neighbour.
        EXPECT_EQ (v.re[i], first.re[i + 1]) << i;
        EXPECT_EQ (v.im[i], first.im[i + 1]) << i;
    }

    render (*s, 300);
    s->blockParams.octave = 2;
    s->noteOn (69, 1.0);
    // Before this strike slot 0 held entry 1 and was ringing, so a zero here shows that its motion
    // was not taken over by entry 0.
    EXPECT_EQ (s->voices[0].re[0], 0.0) << "an entry that had no mode starts from rest";
    EXPECT_EQ (s->voices[0].im[0], 0.0);
}

TEST (ModalSynthNotes, StealingScore)
{
    struct Case
    {
        const char* name;
        void (*arrange) (ModalSynth&);
        int expected;
    };
    const Case cases[] = {
        { "first idle voice wins", [] (ModalSynth& s) { s.voices[9].active = false; s.voices[4].active = false; }, 4 },
        { "oldest among equal held voices", [] (ModalSynth& s) { s.voices[7].age = 0; }, 7 },
        { "released before held, even when newer and louder",
          [] (ModalSynth& s) {
              s.voices[20].keyHeld = false;
              s.voices[20].level = 5;
              s.voices[20].age = 999;
          },
          20 },
        { "quieter before louder", [] (ModalSynth& s) { s.voices[12].level = 0.5; }, 12 },
        { "exact ties go to the lowest index",
          [] (ModalSynth& s) {
              for (auto& v : s.voices)
                  v.age = 5;
          },
          0 },
        { "a score that is not a number never wins",
          [] (ModalSynth& s) {
              // Comparisons with NaN are false. If voice 0 were taken as the first best without a
              // check, no later voice could beat it, and voice 1 would not be found.
              s.voices[0].level = notANumber;
              s.voices[1].age = 0;
          },
          1 },
        { "no finite score takes voice 0",
          [] (ModalSynth& s) {
              // With infinite levels no voice can win by comparison, yet a voice must still be
              // returned, hence the fallback to index 0.
              for (auto& v : s.voices)
                  v.level = std::numeric_limits<double>::infinity();
          },
          0 },
    };
    for (const auto& c : cases)
    {
        // The starting position is 32 held voices of equal level with ages 100 to 131. Left alone,
        // voice 0 would be taken as the oldest, so a case expecting another index shows that its
        // own change decided the choice.
        ModalSynth s;
        for (int i = 0; i < ModalSynth::numVoices; ++i)
        {
            auto& v = s.voices[i];
            v.active = true;
            v.keyHeld = true;
            v.level = 1;
            v.age = uint64_t (100 + i);
        }
        c.arrange (s);
        // allocVoice returns a reference into the voices array, so the address difference is the
        // index.
        EXPECT_EQ (&s.allocVoice() - s.voices, c.expected) << c.name;
    }
}

TEST (ModalSynthNotes, ThirtyThirdBowedNoteStealsTheEarliestStruck)
{
    auto s = makeSynth (harmonicTemplate (4));
    s->blockParams.exciter = int32_t (ExciterType::bow);
    // Idle voices are taken from the lowest index, so voice n holds note 40 + n. The bow keeps
    // driving and the levels stay equal, which leaves age to decide.
    for (int n = 0; n < 32; ++n)
        s->noteOn (40 + n, 1.0);
    // The restrike gives voice 0 age 33, and voice 1 with age 2 becomes the oldest.
    s->noteOn (40, 1.0); // restrike: voice 0 becomes the newest
    render (*s, 128);
    s->noteOn (90, 1.0);
    EXPECT_EQ (s->voices[1].note, 90);
    EXPECT_EQ (activeCount (*s), 32);
}

TEST (ModalSynthNotes, NoteWithoutModesStillTakesAndSilencesAVoice)
{
    auto s = makeSynth (harmonicTemplate (4));
    for (int n = 0; n < 32; ++n)
        s->noteOn (40 + n, 1.0);
    s->blockParams.octave = 3;
    s->noteOn (120, 1.0); // far above 0.44 of the rate
    // The oldest voice is taken before it is known that no mode fits, so its old note is lost and
    // one voice fewer sounds: 31 instead of 32.
    EXPECT_EQ (s->voices[0].note, 120);
    EXPECT_EQ (s->voices[0].modeCount, 0);
    EXPECT_FALSE (s->voices[0].active);
    EXPECT_EQ (activeCount (*s), 31);

    // An adopted template with no entries is not the same as no template: the strike is counted
    // here, although nothing sounds.
    auto empty = makeSynth (ModeTemplate {});
    empty->noteOn (60, 1.0);
    EXPECT_EQ (activeCount (*empty), 0);
    EXPECT_EQ (empty->ageCounter, 1u);
}

TEST (ModalSynthNotes, NoteNumbersFarOutsideTheKeysSoundNothing)
{
    auto s = makeSynth (harmonicTemplate (4));
    // Far from the keys the pitch leaves the range of a double: 2^((100000 - 69) / 12) overflows
    // to infinity and the negative counterpart falls to 0. Neither passes the frequency limits.
    // The two int extremes also cover the note arithmetic itself.
    for (int note : { std::numeric_limits<int>::min(), -100000, 100000, std::numeric_limits<int>::max() })
    {
        s->noteOn (note, 1.0);
        EXPECT_EQ (activeCount (*s), 0) << note;
    }
    // The buffers are left unset, so the zeros below must have been written by renderChunk with no
    // voice active.
    double left[64], right[64];
    s->renderChunk (left, right, 64);
    for (int k = 0; k < 64; ++k)
        EXPECT_TRUE (left[k] == 0.0 && right[k] == 0.0) << k;
}

TEST (ModalSynthNotes, GrainJitterIsFixedPerNote)
{
    const auto t = harmonicTemplate (72);
    auto strike = [&] (int note, double grain, uint32_t rng) {
        auto s = makeSynth (t);
        s->rngState = rng; // the exciter noise must not touch the tuning
        s->blockParams.grain = grain;
        s->blockParams.octave = -3;
        s->noteOn (note, 1.0);
        return s->voices[0];
    };

    // a and b differ in the noise state alone, a and c in the note number alone.
    const auto a = strike (60, 10, 1), b = strike (60, 10, 999), c = strike (61, 10, 1);
    // With all 72 entries kept, mode i is template entry i, and the comparisons by index below are
    // valid.
    ASSERT_EQ (a.modeCount, 72);
    int differing = 0;
    for (int i = 0; i < 72; ++i)
    {
        EXPECT_EQ (a.ratio[i], b.ratio[i]);
        EXPECT_EQ (a.amp[i], b.amp[i]);
        // Dividing by the template ratio leaves the jitter factor by itself, which can then be
        // compared between notes.
        differing += (a.ratio[i] / t.ratio[i] != c.ratio[i] / t.ratio[i]) ? 1 : 0;
        // 1200 * log2 turns a frequency factor into cents; grain 10 allows 10 cents to either
        // side.
        EXPECT_LE (std::abs (1200 * std::log2 (a.ratio[i] / t.ratio[i])), 10.0 + 1e-9);
    }
    EXPECT_GT (differing, 60) << "another note number gives another pattern";

    // Entry 0 uses the note's first two draws.
    uint32_t seed = uint32_t (60) * 977u + 13u;
    // The two initialisers run from left to right, so u1 is the first draw, used for the ratio,
    // and u2 the second, used for the amplitude.
    const double u1 = Mulberry32::nextFrom (seed), u2 = Mulberry32::nextFrom (seed);
    EXPECT_DOUBLE_EQ (a.ratio[0], std::exp2 ((u1 - 0.5) * 2 * 10 / 1200));
    // The amplitude spread grows with grain up to 20: grain 10 gives the factor 0.5, so the entry
    // moves by at most 0.5 * 0.35 = 17.5 per cent.
    EXPECT_DOUBLE_EQ (a.amp[0], t.amp[0] * (1 + (u2 - 0.5) * 0.5 * 0.7));

    const auto exact = strike (60, 0, 1);
    for (int i = 0; i < 72; ++i)
    {
        // Exact equality: with grain 0 the factors must be 1 and not merely close to it.
        EXPECT_EQ (exact.ratio[i], t.ratio[i]);
        EXPECT_EQ (exact.amp[i], t.amp[i]);
    }

    const auto rough = strike (60, 35, 1);
    double widest = 0;
    for (int i = 0; i < 72; ++i)
    {
        const double dev = rough.amp[i] / t.amp[i] - 1;
        EXPECT_LE (std::abs (dev), 0.35);
        widest = std::max (widest, std::abs (dev));
    }
    EXPECT_GT (widest, 0.3) << "grain 20 or more reaches the full 35 per cent";
}

TEST (ModalSynthNotes, JitterOfAnEntryDoesNotDependOnSkippedEntries)
{
    // Entry 0 at 0.02 is a mode at octave +2 and none at octave 0; entries 1..3 keep their jitter.
    const auto t = makeTemplate ({ 0.02, 1, 2, 3 });
    auto s = makeSynth (t);
    s->blockParams.octave = 2;
    s->noteOn (69, 1.0);
    const auto withEntry0 = s->voices[0];
    // Clears voice 0, so the second strike starts afresh in it rather than restriking a ringing
    // voice.
    s->allNotesOff();
    s->blockParams.octave = 0;
    s->noteOn (69, 1.0);
    const auto& without = s->voices[0];
    ASSERT_EQ (without.modeCount, 3);
    for (int i = 0; i < 3; ++i)
    {
        // Entry i + 1 must get the same two draws in both cases. A random stream that left out the
        // draws of a dropped entry would shift those of the entries after it.
        EXPECT_EQ (without.ratio[i], withEntry0.ratio[i + 1]);
        EXPECT_EQ (without.amp[i], withEntry0.amp[i + 1]);
    }
}

TEST (ModalSynthNotes, DecayLaw)
{
    struct Case
    {
        const char* name;
        double ratio, decay, hf, expectedT;
    };
    // Note 69 at 48 kHz: f0 = 440 Hz.
    const double lowX = std::pow (13.0 / 500.0, -2.0);
    // The limits apply after the law: decay 120 at 13 Hz would ring for about 360 s and is held at
    // 200 s, while ratio 40, or 17.6 kHz, would come out near 0.06 ms and is raised to 4 ms.
    const Case cases[] = {
        { "hf 0 rings for decay", 3.7, 2.5, 0, 2.5 },
        { "a mode at 500 Hz rings for decay", 500.0 / 440.0, 1.5, 0.8, 1.5 },
        { "very low modes ring at most three times decay", 13.0 / 440.0, 2, 2, 6 * lowX / (lowX + 2) },
        { "capped at 200 s", 13.0 / 440.0, 120, 2, 200 },
        { "never below 4 ms", 40.0, 0.05, 2, 0.004 },
        { "decay exactly 0 counts as 1", 1, 0, 0, 1 },
    };
    for (const auto& c : cases)
    {
        auto s = makeSynth (makeTemplate ({ c.ratio }));
        s->blockParams.grain = 0;
        s->blockParams.decay = c.decay;
        s->blockParams.hf = c.hf;
        s->noteOn (69, 1.0);
        const auto& v = s->voices[0];
        ASSERT_EQ (v.modeCount, 1) << c.name;
        EXPECT_NEAR (ringTime (v.baseDecayRate[0], 48000), c.expectedT, 1e-3 * c.expectedT) << c.name;
        // A mallet leaves the mode after its pulse, so no contact damping is added to the natural
        // rate.
        EXPECT_EQ (v.decayRate[0], v.baseDecayRate[0]) << c.name;
    }
}

TEST (ModalSynthNotes, ModesOutsideTwelveHzToPointFourFourOfTheRateAreNotCreated)
{
    struct Case
    {
        double hz;
        bool kept;
    };
    // 0.44 * 48000 = 21120 Hz, so the last two cases sit 1 Hz to either side of the upper limit.
    const Case cases[] = { { 11.99, false }, { 12.01, true }, { 21119.0, true }, { 21121.0, false } };
    for (const auto& c : cases)
    {
        auto s = makeSynth (makeTemplate ({ c.hz / 440.0 }));
        // Jitter has to be off: a single cent at 21120 Hz is about 12 Hz and would carry a mode
        // across the limit.
        s->blockParams.grain = 0;
        s->noteOn (69, 1.0);
        EXPECT_EQ (s->voices[0].modeCount, c.kept ? 1 : 0) << c.hz;
    }
}

TEST (ModalSynthNotes, PanLaw)
{
    const double extreme = 1.35 * 3.141592653589793 / 4;
    struct Case
    {
        int note;
        double angle;
    };
    // The angle is (1 + 0.35 * p) * pi / 4 with p = (note - 64) / 50 held to -1..1. Note 89 gives
    // p = 0.5 and the factor 1.175. Note -20 lies near 2.6 Hz, where no mode is made, so the pan
    // must be set without regard to the modes.
    const Case cases[] = {
        { 64, 3.141592653589793 / 4 },
        { 114, extreme },
        { 127, extreme },
        { 14, 0.65 * 3.141592653589793 / 4 },
        { -20, 0.65 * 3.141592653589793 / 4 },
        { 89, 1.175 * 3.141592653589793 / 4 },
    };
    for (const auto& c : cases)
    {
        auto s = makeSynth (makeTemplate ({ 1 }));
        s->blockParams.octave = c.note > 100 ? -3 : 0;
        s->noteOn (c.note, 1.0);
        const auto& v = s->voices[0];
        // At the centre 1.4142 * cos(pi / 4) is almost exactly 1, so a middle note passes at unit
        // gain on both sides.
        EXPECT_DOUBLE_EQ (v.panL, 1.4142 * std::cos (c.angle)) << c.note;
        EXPECT_DOUBLE_EQ (v.panR, 1.4142 * std::sin (c.angle)) << c.note;
    }
}

TEST (ModalSynthNotes, ExciterSetUp)
{
    struct Case
    {
        const char* name;
        double rate;
        int exciter;
        double hard, velocity;
        int32_t expectedType, pulse;
        double interval;
    };
    // Pulse lengths are in samples and follow the rate, with a floor of 2 for mallet and bounce
    // and 1 for pluck. The first bounce gap is 0.16 * 8000 = 1280 samples at velocity 1 and 0.31 *
    // 48000 = 14880 at velocity 0.5. Exciter numbers outside the known range end up as type 0.
    const Case cases[] = {
        { "hard mallet at 44.1 kHz", 44100, 0, 1, 1, 0, 7, 0 },
        { "soft mallet at 44.1 kHz", 44100, 0, 0, 0.6, 0, 205, 0 },
        { "mallet never below 2", 8000, 0, 1, 1, 0, 2, 0 },
        { "pluck may be 1 sample", 22050, 1, 1, 1, 1, 1, 0 },
        { "bounce never below 2, velocity 1", 8000, 2, 1, 1, 2, 2, 0.16 * 8000 },
        { "bounce at velocity 0.5", 48000, 2, 0.5, 0.5, 2, 61, 0.31 * 48000 },
        { "exciter 7 plays the mallet", 48000, 7, 0.5, 0.6, 0, 61, 0 },
        { "exciter -1 plays the mallet", 48000, -1, 0.5, 0.6, 0, 61, 0 },
    };
    for (const auto& c : cases)
    {
        auto s = makeSynth (makeTemplate ({ 1 }), c.rate);
        s->blockParams.exciter = c.exciter;
        s->blockParams.hard = c.hard;
        s->noteOn (60, c.velocity);
        const auto& ex = s->voices[0].ex;
        EXPECT_EQ (ex.type, c.expectedType) << c.name;
        EXPECT_EQ (ex.pulseLength, c.pulse) << c.name;
        // An interval of 0 marks the rows that do not bounce; their repeat fields are not
        // examined.
        if (c.interval > 0)
        {
            EXPECT_DOUBLE_EQ (ex.interval, c.interval) << c.name;
            // The first hit comes with the note itself, so the next one is due a whole interval
            // later.
            EXPECT_EQ (ex.nextHit, ex.interval) << c.name;
            EXPECT_EQ (ex.hitAmp, 1.0) << c.name;
        }
        EXPECT_TRUE (ex.gate);
        EXPECT_FALSE (ex.done);
    }
}

TEST (ModalSynthNotes, GainNormaliser)
{
    // One mode of amplitude 1 at velocity 1: s = 0.3. A hard mallet at 48 kHz has a 7-sample pulse.
    struct Case
    {
        const char* name;
        int exciter;
        double cyclesPerPulse; // mode frequency times pulse length over the rate
        double expectedN;
    };
    // N is the pulse's power at the mode frequency to the power -0.4. The raised-cosine spectrum
    // is 1 at zero frequency, 0/0 with the limit 0.5 at one cycle per pulse, and 0 at two cycles,
    // where the power is held at 0.0025 and N stops at about 11.
    const Case cases[] = {
        { "slow mode: flat spectrum", 0, 1e-7, 1.0 },
        { "one cycle per pulse: the removable singularity", 0, 1.0, std::pow (0.25, -0.4) },
        { "spectral zero: boost capped at 400^0.4", 0, 2.0, std::pow (0.0025, -0.4) },
    };
    for (const auto& c : cases)
    {
        auto s = makeSynth (makeTemplate ({ 1 }, { 1 }));
        s->blockParams.exciter = c.exciter;
        s->blockParams.hard = 1;
        s->blockParams.grain = 0;
        s->noteOn (69, 1.0);
        auto& v = s->voices[0];
        ASSERT_EQ (v.ex.pulseLength, 7);
        // Sets the ratio from the wanted cycles per pulse. One cycle in 7 samples is 48000 / 7,
        // about 6857 Hz.
        v.ratio[0] = c.cyclesPerPulse * 48000 / (7 * v.f0);
        // noteOn worked out the gain for the old ratio, so it has to be computed again by hand.
        s->setGains (v, 1.0);
        EXPECT_NEAR (v.gain[0], 0.3 * c.expectedN, 1e-6) << c.name;
    }

    // A bowed mode at a whole ratio answers a periodic drive with its own amplitude: N = 0.9.
    auto s = makeSynth (makeTemplate ({ 1, 2 }, { 0.6, 0.8 }));
    s->blockParams.exciter = int32_t (ExciterType::bow);
    s->blockParams.grain = 0;
    s->noteOn (69, 1.0);
    const auto& v = s->voices[0];
    for (int i = 0; i < 2; ++i)
    {
        // rho is what remains of the mode after one period of 48000 / f0 samples. Pulses that
        // arrive in phase each period add up to 1 / (1 - rho), and the factor (1 - rho) in the
        // gain cancels that build-up.
        const double rho = std::exp (v.decayRate[i] * 48000 / v.f0);
        EXPECT_NEAR (v.gain[i], v.amp[i] * 0.3 * (1 - rho) * 0.9, 1e-9 * v.gain[i]);
    }
}

TEST (ModalSynthNotes, ContactDampingHoldsWhileTheKeyIsDown)
{
    for (int exciter : { 3, 4, 5 })
    {
        auto s = makeSynth (harmonicTemplate (6));
        s->blockParams.exciter = exciter;
        s->blockParams.swell = 0;
        // A long decay and no damper keep the cases apart: a ring of 0.35 s or less can come only
        // from the contact, and the natural rate must be back exactly after the key is up.
        s->blockParams.decay = 10;
        s->blockParams.release = 0;
        s->noteOn (40, 1.0);
        auto& v = s->voices[0];
        EXPECT_TRUE (v.contact);
        for (int i = 0; i < v.modeCount; ++i)
            EXPECT_LE (ringTime (v.decayRate[i], 48000), 0.35 + 1e-9);
        s->noteOff (40);
        EXPECT_FALSE (v.contact);
        EXPECT_FALSE (v.ex.gate);
        for (int i = 0; i < v.modeCount; ++i)
            EXPECT_EQ (v.decayRate[i], v.baseDecayRate[i]);
    }
}

TEST (ModalSynthNotes, Damper)
{
    struct Case
    {
        double amount, decay;
        bool bowed;
        double maxRing, minRing;
    };
    // The damper mixes rates, not times: 1 / T = (1 - amount) / natural + amount / 0.09. At amount
    // 0.5 the ring cannot exceed 0.18 s. From a natural 3 s it would be about 0.175 s, but from a
    // contact rate of 0.35 s it would be about 0.143 s.
    const Case cases[] = {
        { 0, 3, false, 1e9, 0 },            // rings on: checked against the natural rate below
        { 1, 3, false, 0.09 + 1e-9, 0.09 - 1e-9 },
        { 0.5, 120, false, 0.18, 0.15 },
        { 0.5, 3, true, 0.18, 0 }, // blended from the natural rate, not the contact rate
    };
    for (const auto& c : cases)
    {
        auto s = makeSynth (harmonicTemplate (8));
        s->blockParams.release = c.amount;
        s->blockParams.decay = c.decay;
        s->blockParams.exciter = c.bowed ? 3 : 0;
        s->noteOn (50, 1.0);
        // Changed while the key is down; using this value at note-off would break the formula
        // below.
        s->blockParams.release = 0.7; // the damper is taken at note-on
        s->noteOff (50);
        const auto& v = s->voices[0];
        for (int i = 0; i < v.modeCount; ++i)
        {
            if (c.amount == 0)
            {
                EXPECT_EQ (v.decayRate[i], v.baseDecayRate[i]);
                continue;
            }
            const double T = ringTime (v.decayRate[i], 48000);
            EXPECT_LE (T, c.maxRing) << c.amount;
            EXPECT_GE (T, c.minRing) << c.amount;
            const double natural = ringTime (v.baseDecayRate[i], 48000);
            EXPECT_NEAR (1 / T, (1 - c.amount) / natural + c.amount / 0.09, 1e-9 / T);
        }
    }
}

TEST (ModalSynthNotes, SustainPedal)
{
    auto s = makeSynth (harmonicTemplate (8));
    s->blockParams.release = 1;
    s->noteOn (60, 1.0);
    s->setSustain (true);
    auto& v = s->voices[0];
    EXPECT_FALSE (v.sustained) << "pressing the pedal changes no voice";

    s->noteOff (60);
    // With the pedal down the key's release is only noted, and the decay rates stay natural until
    // the pedal comes up.
    EXPECT_TRUE (v.sustained);
    EXPECT_FALSE (v.keyHeld);
    for (int i = 0; i < v.modeCount; ++i)
        EXPECT_EQ (v.decayRate[i], v.baseDecayRate[i]);

    s->noteOn (60, 1.0);
    EXPECT_EQ (activeCount (*s), 1) << "restrike of the sustained voice";
    // The strike makes the key the holder again, so the mark must go, or pedal up would damp a
    // held note.
    EXPECT_FALSE (v.sustained);
    s->noteOff (60);
    EXPECT_TRUE (v.sustained);

    s->setSustain (false);
    EXPECT_FALSE (v.sustained);
    // Pedal up applies the damper that note-off held back; with release 1 that is the full 0.09 s.
    EXPECT_NEAR (ringTime (v.decayRate[0], 48000), 0.09, 1e-9);

    // A voice whose key is still down is not released by the pedal.
    s->noteOn (62, 1.0);
    s->setSustain (true);
    s->setSustain (false);
    const auto& held = s->voices[voiceIndexOf (*s, 62)];
    EXPECT_TRUE (held.keyHeld);
    EXPECT_EQ (held.decayRate[0], held.baseDecayRate[0]);
}

TEST (ModalSynthNotes, AllNotesOffSilencesAtOnceAndKeepsThePedal)
{
    auto s = makeSynth (harmonicTemplate (8));
    s->setSustain (true);
    s->noteOn (60, 1.0);
    s->noteOn (64, 1.0);
    // Note 60 is now held by the pedal alone and note 64 by its key, so both ways of holding a
    // voice are covered.
    s->noteOff (60);
    render (*s, 256);
    s->allNotesOff();
    EXPECT_EQ (activeCount (*s), 0);
    for (const auto& v : s->voices)
        EXPECT_EQ (v.modeCount, 0);
    EXPECT_TRUE (s->sustain);

    // No fade is left over: the next chunk is exact silence and counts no voice.
    const auto out = render (*s, 128);
    for (double x : out.left)
        EXPECT_EQ (x, 0.0);
    EXPECT_EQ (s->renderedVoices, 0);
}

TEST (ModalSynthNotes, PrepareResetsVoicesAndKeepsTheTemplate)
{
    auto s = makeSynth (harmonicTemplate (8));
    s->noteOn (60, 1.0);
    render (*s, 256);
    const uint32_t rng = s->rngState;
    s->prepare (96000);

    EXPECT_EQ (activeCount (*s), 0);
    // The voice goes back to its starting markers, while the noise state and the age counter run
    // on.
    EXPECT_EQ (s->voices[0].note, -1);
    EXPECT_EQ (s->voices[0].generation, ~uint64_t (0));
    EXPECT_EQ (s->rngState, rng);
    EXPECT_EQ (s->ageCounter, 1u);

    // No template is adopted again, so a sounding note shows that the old one was kept.
    s->noteOn (69, 1.0);
    const auto& v = s->voices[0];
    EXPECT_TRUE (v.active);
    EXPECT_DOUBLE_EQ (v.w0, 2 * 3.141592653589793 * 440 / 96000);
    EXPECT_EQ (v.ex.pulseLength, 77) << "pulse lengths follow the new rate";
}
