#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <optional>
#include <type_traits>

// For programs whose own work runs on a thread of its own while JUCE's message loop runs as usual:
// JUCE's Linux event loop is not made for nested dispatch loops.
namespace qhost
{
// Runs fn on the message thread and waits for it; its result, if it has one.
template <typename Fn>
auto onMessageThread (Fn&& fn)
{
    juce::WaitableEvent done;
    if constexpr (std::is_void_v<decltype (fn())>)
    {
        juce::MessageManager::callAsync ([&] { fn(); done.signal(); });
        done.wait();
    }
    else
    {
        std::optional<decltype (fn())> result;
        juce::MessageManager::callAsync ([&] { result.emplace (fn()); done.signal(); });
        done.wait();
        return std::move (*result);
    }
}

// Whether condition came true within timeoutMs.
inline bool waitFor (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::Thread::sleep (10);
    }
    return true;
}
} // namespace qhost
