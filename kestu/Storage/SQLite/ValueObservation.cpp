#include "kestu/Storage/SQLite/ValueObservation.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestu::sqlite {

namespace detail {

class ObservationCore : public std::enable_shared_from_this<ObservationCore> {
public:
    ObservationCore(ObservationStep step, std::function<void(std::exception_ptr)> onFailure)
        : step_(std::move(step)), onFailure_(std::move(onFailure))
    {
    }

    void start(const std::shared_ptr<DatabaseWriter>& writer, std::set<std::string> tables)
    {
        std::weak_ptr<ObservationCore> weak = weak_from_this();
        // Registered before the first fetch: a commit that lands while it runs marks the
        // observation dirty again, so the next fetch sees it.
        registration_ = writer->observeChanges(std::move(tables), [weak] {
            if (auto core = weak.lock()) core->markDirty();
        });
        thread_ = std::thread([self = shared_from_this()] { self->run(); });
    }

    void cancel() noexcept
    {
        std::thread thread;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) return;
            cancelled_ = true;
            thread = std::move(thread_);
        }
        condition_.notify_all();
        registration_.reset();
        if (!thread.joinable()) return;
        // From inside a callback the thread cannot wait for itself: it ends on its own as soon
        // as the callback returns.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }

private:
    void markDirty()
    {
        {
            std::lock_guard lock(mutex_);
            dirty_ = true;
        }
        condition_.notify_all();
    }

    void run()
    {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                condition_.wait(lock, [&] { return dirty_ || cancelled_; });
                if (cancelled_) break;
                dirty_ = false;
            }
            std::function<void()> delivery;
            std::exception_ptr failure;
            try {
                delivery = step_();
            } catch (...) {
                failure = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                if (cancelled_) break;
            }
            if (failure) {
                if (onFailure_) onFailure_(failure);
                break;
            }
            delivery();
        }
        // Drop what the callbacks hold (and the database with them) on this thread, so that
        // nothing the consumer gave us outlives the observation.
        step_ = nullptr;
        onFailure_ = nullptr;
    }

    ObservationStep step_;
    std::function<void(std::exception_ptr)> onFailure_;
    std::unique_ptr<ChangeRegistration> registration_;

    std::mutex mutex_;
    std::condition_variable condition_;
    bool dirty_ = true;
    bool cancelled_ = false;
    std::thread thread_;
};

Subscription startObservation(const std::shared_ptr<DatabaseWriter>& writer, std::set<std::string> tables,
                              ObservationStep step, std::function<void(std::exception_ptr)> onFailure)
{
    auto core = std::make_shared<ObservationCore>(std::move(step), std::move(onFailure));
    core->start(writer, std::move(tables));
    return Subscription(std::move(core));
}

}  // namespace detail

Subscription& Subscription::operator=(Subscription&& other) noexcept
{
    if (this != &other) {
        cancel();
        core_ = std::move(other.core_);
    }
    return *this;
}

void Subscription::cancel() noexcept
{
    if (auto core = std::move(core_)) core->cancel();
}

}  // namespace kestu::sqlite
