#pragma once
// A repeating timer as an interface, so tests fire its ticks by hand.

#include <chrono>
#include <functional>
#include <memory>

namespace wenlow {

class Ticker {
public:
    virtual ~Ticker() = default;
    // (Re)starts ticking every `interval` on the calling (main) thread; a running ticker is replaced.
    virtual void start(std::chrono::milliseconds interval, std::function<void()> onTick) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};

using TickerFactory = std::function<std::unique_ptr<Ticker>()>;

// A precise QTimer on the calling thread's event loop.
std::unique_ptr<Ticker> makeQtTicker();

} // namespace wenlow
