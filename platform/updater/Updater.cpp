/*
 * Compares dotted versions, vets feed addresses and parses feed bodies, and runs one feed check at
 * a time on worker_. checkForUpdates sets checking_ under mutex_ and starts runCheck, which
 * reports through the driver and clears the flag through setChecking. The observer is called only
 * after mutex_ is released, so it may read canCheckForUpdates, which takes that same lock. The
 * destructor sets stopping_ so that no new check starts, then waits for a running one.
 */
#include "platform/updater/Updater.h"

#include "platform/http/Url.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <vector>

namespace platform::updater {
namespace {

// Splits on every dot and keeps empty parts: "1..2" gives "1", "", "2".
std::vector<std::string> splitVersion(const std::string& version) {
    std::vector<std::string> parts(1);
    for (char c : version) {
        if (c == '.') parts.emplace_back();
        else parts.back() += c;
    }
    return parts;
}

bool allDigits(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (!std::isdigit(c)) return false;
    }
    return true;
}

// Numeric parts are compared by value while still text, so they may be any length. Leading zeros
// are dropped, a longer digit string is larger, and equal lengths compare character by character
// ("007" equals "7"). A part with any non-digit compares as a plain string, so "rc1" < "rc2".
int compareParts(const std::string& a, const std::string& b) {
    if (allDigits(a) && allDigits(b)) {
        const auto trimmedA = a.substr(std::min(a.find_first_not_of('0'), a.size()));
        const auto trimmedB = b.substr(std::min(b.find_first_not_of('0'), b.size()));
        if (trimmedA.size() != trimmedB.size()) return trimmedA.size() < trimmedB.size() ? -1 : 1;
        return trimmedA.compare(trimmedB) < 0 ? -1 : (trimmedA == trimmedB ? 0 : 1);
    }
    const int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

// An address that does not parse, or that lacks a scheme or a non-empty host, is refused; the
// scheme is compared exactly as parsed.
bool isAcceptableAddress(const std::string& address) {
    const auto url = platform::http::Url::parse(address);
    if (!url || !url->scheme || !url->host || url->host->empty()) return false;
    if (*url->scheme == "https") return true;
    return *url->scheme == "http" && platform::http::isLoopbackHost(*url->host);
}

int compareVersions(const std::string& a, const std::string& b) {
    const auto left = splitVersion(a);
    const auto right = splitVersion(b);
    // Missing parts count as "0", so "1.2" equals "1.2.0". For "1.10" against "1.9", the part "10"
    // is longer than "9" and wins.
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const std::string l = i < left.size() ? left[i] : "0";
        const std::string r = i < right.size() ? right[i] : "0";
        if (const int order = compareParts(l, r); order != 0) return order;
    }
    return 0;
}

Release parseFeed(const std::string& body) {
    // Parsing without exceptions yields a discarded value on malformed text, which is reported as
    // a FeedError like the other rejections here.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) throw FeedError("The update feed is not a JSON object");
    const auto version = json.find("version");
    const auto url = json.find("url");
    if (version == json.end() || !version->is_string() || version->get<std::string>().empty()) {
        throw FeedError("The update feed names no version");
    }
    if (url == json.end() || !url->is_string() || !isAcceptableAddress(url->get<std::string>())) {
        throw FeedError("The update feed names no secure download page");
    }
    return {version->get<std::string>(), url->get<std::string>()};
}

Updater::Updater(Configuration configuration, std::shared_ptr<UserDriver> driver)
    : configuration_(std::move(configuration)), driver_(std::move(driver)) {}

// worker_ is moved out under the lock but joined after the lock is released. A running check ends
// in setChecking, which takes mutex_, so joining while holding the lock would never return.
Updater::~Updater() {
    std::thread worker;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        worker = std::move(worker_);
    }
    if (worker.joinable()) worker.join();
}

void Updater::start() {
    if (configuration_.feedURL.empty()) throw FeedError("No update feed is configured");
    if (!isAcceptableAddress(configuration_.feedURL)) throw FeedError("The update feed address is not secure");
    std::function<void()> observer;
    {
        std::lock_guard lock(mutex_);
        started_ = true;
        observer = observer_;
    }
    if (observer) observer();
}

bool Updater::canCheckForUpdates() const {
    std::lock_guard lock(mutex_);
    return started_ && !checking_;
}

void Updater::setObserver(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void Updater::setChecking(bool checking) {
    std::function<void()> observer;
    {
        std::lock_guard lock(mutex_);
        checking_ = checking;
        observer = observer_;
    }
    if (observer) observer();
}

void Updater::checkForUpdates() {
    std::thread previous;
    {
        std::lock_guard lock(mutex_);
        // Setting checking_ in the same locked step as the test makes a second concurrent call
        // return here instead of starting another worker.
        if (!started_ || checking_ || stopping_) return;
        checking_ = true;
        previous = std::move(worker_);
    }
    if (previous.joinable()) previous.join();  // finished already: it cleared the flag
    {
        std::function<void()> observer;
        {
            std::lock_guard lock(mutex_);
            observer = observer_;
            // The thread is stored under the lock, so the destructor, which moves worker_ out
            // under the same lock, finds it and joins it.
            worker_ = std::thread([this] { runCheck(); });
        }
        if (observer) observer();
    }
}

void Updater::runCheck() {
    try {
        platform::http::Request request;
        request.url = configuration_.feedURL;
        request.timeout = configuration_.timeout;
        request.headers = {{"Accept", "application/json"}};
        const auto response = http_.send(request);
        if (response.status != 200) {
            throw FeedError("The update feed answered with status " + std::to_string(response.status));
        }
        const Release release = parseFeed(response.body);
        // Without a driver the check shows nothing. Only a strictly newer feed version counts as
        // an update; an equal or older one shows as up to date.
        if (driver_) {
            if (compareVersions(release.version, configuration_.currentVersion) > 0) {
                driver_->showUpdateAvailable(release, configuration_.currentVersion);
            } else {
                driver_->showUpToDate(configuration_.currentVersion);
            }
        }
    } catch (const std::exception& error) {
        // Transport failures, a non-200 status and feed errors all reach showCheckFailed, and
        // setChecking(false) then runs after them.
        if (driver_) driver_->showCheckFailed(error.what());
    }
    setChecking(false);
}

}  // namespace platform::updater
