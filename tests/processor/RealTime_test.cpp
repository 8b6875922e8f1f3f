// Proof that processBlock neither allocates nor locks, through the counting harness.

#include "ProcessorTestUtil.h"

#include "CountingHarness.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>


namespace
{
// Volatile, so each store of a pointer really happens and the block behind it has to exist.
// Without that an unused allocation and its release could be optimised away and the counters would
// have nothing to see.
volatile void* sink = nullptr;
// Called through pointers the compiler cannot see through, so that it keeps each pair of calls.
void* (*volatile allocate) (std::size_t) = std::malloc;
void (*volatile release) (void*) = std::free;

// GTEST_SKIP returns from the function it stands in, here only this helper. The calling test goes
// on running, so it has to ask IsSkipped() afterwards and return by itself.
void skipWithoutCounting()
{
    if (! QUELTO_COUNT_CALLS)
        GTEST_SKIP() << "the sanitizers replace the counted functions";
}
} // namespace

TEST (RealTime, CountersSeeAllocationsAndLocksInTheWindowOnly)
{
    skipWithoutCounting();
    if (IsSkipped())
        return;

    // The counters are shared by the whole program, so they are reset before exact totals are
    // expected of them.
    counting::reset();
    std::mutex mutex;
    juce::CriticalSection section;
    {
        // Counting lasts for the life of this object, up to the closing brace. The scoped lock
        // below is declared later and so destroyed earlier, which puts its unlock inside the
        // window as well.
        const counting::Window window;
        void* number = ::operator new (sizeof (int));
        sink = number;
        ::operator delete (number);
        void* block = allocate (64);
        sink = block;
        release (block);
        mutex.lock();
        mutex.unlock();
        const juce::ScopedLock lock (section);
    }
    // Two of each: operator new and malloc, operator delete and free, and one lock each for the
    // std::mutex and the CriticalSection.
    EXPECT_EQ (counting::allocations, 2);
    EXPECT_EQ (counting::releases, 2);
    EXPECT_EQ (counting::locks, 2);

    // The same kinds of call with the window closed. The totals have to stay at two, which shows
    // that work outside a window does not leak into the count.
    sink = ::operator new (sizeof (int));
    ::operator delete (const_cast<void*> (sink));
    mutex.lock();
    mutex.unlock();
    EXPECT_EQ (counting::allocations, 2);
    EXPECT_EQ (counting::locks, 2);
}

// Under the sanitizers the run still goes through, for their checks, but nothing is counted.
TEST (RealTime, ProcessBlockNeitherAllocatesNorLocks)
{
    auto p = ptest::playingProcessor (512);
    // Kept so that the end of the test can tell whether a new template reached the synth during
    // the run.
    const auto firstGeneration = p->synth.templateGeneration;

    // Polled by the host and editor threads. It is set only after the audio thread has been
    // joined, so both keep interfering through all 1500 blocks.
    std::atomic<bool> stop { false };

    // Automation from a host thread, template parameters among it, so that templates are handed over.
    std::thread host ([&]
    {
        // Each thread owns a generator with a fixed seed, so the values drawn repeat from run to
        // run even though the interleaving of the threads does not.
        std::mt19937 rng (7);
        const int indices[] = { idxShape, idxA, idxStretch, idxWarp, idxBright, idxDecay, idxExc, idxBody, idxVol,
                                idxMod, idxBendRange, idxBendMode, idxPedal, idxWidth, idxGlide, idxGrain, idxOct };
        // The distribution includes both ends, hence the minus one: 17 indices give picks from 0
        // to 16.
        std::uniform_int_distribution<size_t> pick (0, std::size (indices) - 1);
        std::uniform_real_distribution<float> value (0.0f, 1.0f);
        while (! stop)
        {
            auto& param = ptest::param (*p, indices[pick (rng)]);
            param.beginChangeGesture();
            param.setValueNotifyingHost (value (rng));
            param.endChangeGesture();
            juce::Thread::sleep (1);
        }
    });

    // The editor's keyboard and panic button: the queue's single producer.
    std::thread editor ([&]
    {
        std::mt19937 rng (11);
        while (! stop)
        {
            // About one turn in 50 is a panic. The others queue notes 36 to 95, a third of them
            // with the value 0 and the rest between 0 and 1.27, so values above 1 occur too.
            if (rng() % 50 == 0)
                p->queueAllNotesOff();
            else
                p->queueNote (36 + (int) (rng() % 60), (rng() % 3 == 0) ? 0.0f : (float) (rng() % 128) / 100.0f);
            juce::Thread::sleep (1);
        }
    });

    counting::reset();
    int mostVoices = 0;
    std::thread audio ([&]
    {
        std::mt19937 rng (3);
        juce::AudioBuffer<float> buffer (2, 2048);
        juce::MidiBuffer midi;
        midi.ensureSize (8192);
        const juce::uint8 sysex[] = { 0x7E, 0x7F, 0x09, 0x01 };

        for (int block = 0; block < 1500; ++block)
        {
            // Blocks 0, 97, 194 and so on are empty, 16 in all; the others hold 1 to 1400 samples.
            const int numSamples = (block % 97 == 0) ? 0 : (int) (rng() % 1400) + 1;
            // The last argument keeps the existing memory, which suffices because 1400 is below
            // the 2048 samples allocated at the start. Old samples are neither kept on purpose nor
            // cleared.
            buffer.setSize (2, numSamples, false, false, true);
            midi.clear();
            const int numEvents = (int) (rng() % 12);
            for (int e = 0; e < numEvents; ++e)
            {
                // Adding 20 also keeps the modulus above zero when the block is empty.
                const int position = (int) (rng() % (unsigned) (numSamples + 20)); // some beyond the block
                const int channel = 1 + (int) (rng() % 16);
                const int note = 24 + (int) (rng() % 90);
                // Of eleven equally likely draws three are note-ons and two note-offs, so notes
                // pile up. Velocity 0 occurs among the note-ons, which MIDI treats as a note-off.
                switch (rng() % 11)
                {
                    case 0:
                    case 1:
                    case 2: midi.addEvent (juce::MidiMessage::noteOn (channel, note, (juce::uint8) (rng() % 128)), position); break;
                    case 3:
                    case 4: midi.addEvent (juce::MidiMessage::noteOff (channel, note), position); break;
                    case 5: midi.addEvent (juce::MidiMessage::controllerEvent (channel, rng() % 2 ? 1 : 64, (int) (rng() % 128)), position); break;
                    // One draw in 20 sends controller 120 (all sound off) or 123 (all notes off);
                    // the others send controller 7 with value 0.
                    case 6: midi.addEvent (juce::MidiMessage::controllerEvent (channel, rng() % 20 == 0 ? 120 + 3 * (int) (rng() % 2) : 7, 0), position); break;
                    case 7: midi.addEvent (juce::MidiMessage::pitchWheel (channel, (int) (rng() % 16384)), position); break;
                    case 8: midi.addEvent (juce::MidiMessage::programChange (channel, (int) (rng() % 128)), position); break;
                    case 9: midi.addEvent (juce::MidiMessage::channelPressureChange (channel, 40), position); break;
                    default: midi.addEvent (sysex, (int) std::size (sysex), position); break;
                }
            }

            // Raw values written directly, out-of-range choice indices among them.
            if (block % 5 == 0)
            {
                // Storing into the raw atomics skips the normalised range that
                // setValueNotifyingHost works in, so the audio code has to cope with whatever it
                // reads here.
                p->rawParams[idxBendRange]->store ((float) (rng() % 10));
                p->rawParams[idxBody]->store ((float) (rng() % 9));
                p->rawParams[idxHf]->store ((float) (rng() % 200) / 100.0f);
            }

            {
                // Only processBlock runs inside the window; building the MIDI and resizing the
                // buffer may allocate and stay outside.
                const counting::Window window;
                p->processBlock (buffer, midi);
            }
            mostVoices = std::max (mostVoices, p->activeVoices.load());
        }
    });

    // The audio thread ends by itself after its last block, so it is joined first. The other two
    // loop until stop is set and would never join before that.
    audio.join();
    stop = true;
    host.join();
    editor.join();

    if (QUELTO_COUNT_CALLS)
    {
        EXPECT_EQ (counting::allocations, 0);
        EXPECT_EQ (counting::releases, 0);
        EXPECT_EQ (counting::locks, 0);
    }

    // The run did reach the paths it is meant to prove.
    EXPECT_GT (mostVoices, 0);
    EXPECT_GT (p->synth.templateGeneration, firstGeneration);
}
