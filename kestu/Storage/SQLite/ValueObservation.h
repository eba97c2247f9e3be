#pragma once

#include "kestu/Storage/SQLite/DatabaseWriter.h"

#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace kestu::sqlite {

namespace detail {
class ObservationCore;
}

/// A live observation. Destroying it (or calling cancel) ends the observation: once cancel
/// returns, no callback runs any more, except one that is already running on the calling
/// thread, which lets a callback end its own subscription.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::shared_ptr<detail::ObservationCore> core) noexcept : core_(std::move(core)) {}
    Subscription(Subscription&& other) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel() noexcept;
    explicit operator bool() const noexcept { return core_ != nullptr; }

private:
    std::shared_ptr<detail::ObservationCore> core_;
};

namespace detail {

/// Fetches once and returns the delivery of what it fetched; the core calls that delivery unless
/// the observation was cancelled in between.
using ObservationStep = std::function<std::function<void()>()>;

Subscription startObservation(const std::shared_ptr<DatabaseWriter>& writer, std::set<std::string> tables,
                              ObservationStep step, std::function<void(std::exception_ptr)> onFailure);

}  // namespace detail

/// Observes the value that `fetch` reads from the database.
///
/// The observation registers for changes of `tables` before its first fetch, so no commit is
/// missed. It fetches in a read on its own thread, first at once and then after every committed
/// write that changed one of the tables, and hands each value to `onValue` on that thread, in
/// commit order. Commits that arrive while a fetch or a delivery runs cause one more fetch, so
/// only the newest state is delivered next. A failing fetch calls `onFailure` once and ends the
/// observation.
template <class T>
Subscription observeValue(const std::shared_ptr<DatabaseWriter>& writer, std::set<std::string> tables,
                          std::function<T(Connection&)> fetch, std::function<void(const T&)> onValue,
                          std::function<void(std::exception_ptr)> onFailure)
{
    detail::ObservationStep step = [writer, fetch = std::move(fetch),
                                    onValue = std::make_shared<std::function<void(const T&)>>(std::move(onValue))] {
        auto value = std::make_shared<T>(writer->read(fetch));
        return std::function<void()>([value, onValue] { (*onValue)(*value); });
    };
    return detail::startObservation(writer, std::move(tables), std::move(step), std::move(onFailure));
}

}  // namespace kestu::sqlite
