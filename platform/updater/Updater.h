#pragma once

// Checks a release feed for a newer version of the application. On Linux the package manager
// installs software, so the updater only tells the user: "up to date", or a newer version with
// the address of its download page, which the user may open. It never downloads or runs anything.
//
// The feed is a JSON object {"version": "1.2.3", "url": "https://…"} at an https address (plain
// http only on loopback). The updater cannot check until it has started with a usable feed
// address, and not while a check runs.

#include "platform/http/HttpClient.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace platform::updater {

struct Release {
    std::string version;
    std::string url;  // the download page
};

// What the user sees of a check; called on the updater's check thread.
class UserDriver {
public:
    virtual ~UserDriver() = default;
    virtual void showUpToDate(const std::string& currentVersion) = 0;
    virtual void showUpdateAvailable(const Release& release, const std::string& currentVersion) = 0;
    virtual void showCheckFailed(const std::string& message) = 0;
};

struct Configuration {
    std::string feedURL;
    std::string currentVersion;
    std::chrono::milliseconds timeout{15000};
};

class FeedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a feed body. Fails on anything but an object with a non-empty "version" string and a
// "url" string that is an acceptable address.
Release parseFeed(const std::string& body);
// https anywhere, plain http only to a loopback host.
bool isAcceptableAddress(const std::string& url);
// Compares dotted versions part by part, numbers as numbers ("1.10" > "1.9"); a missing part
// counts as 0. Negative, zero or positive.
int compareVersions(const std::string& a, const std::string& b);

class Updater {
public:
    Updater(Configuration configuration, std::shared_ptr<UserDriver> driver);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Starts the updater. Fails with a FeedError when the feed address is missing or not
    // acceptable; the updater then never can check.
    void start();

    bool canCheckForUpdates() const;
    // Called on any thread whenever canCheckForUpdates may have changed; the observer reads the
    // current value itself.
    void setObserver(std::function<void()> observer);

    // Checks in the background; does nothing when a check cannot start now.
    void checkForUpdates();

private:
    void setChecking(bool checking);
    void runCheck();

    const Configuration configuration_;
    const std::shared_ptr<UserDriver> driver_;
    platform::http::Client http_;

    mutable std::mutex mutex_;
    bool started_ = false;
    bool checking_ = false;
    bool stopping_ = false;
    std::function<void()> observer_;
    std::thread worker_;
};

}  // namespace platform::updater
