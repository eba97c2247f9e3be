// A model download that failed, as the user reads it: which model, what went wrong in plain words
// and what to do ("Parakeet TDT v3 could not be downloaded: the model hub cannot be reached. Check
// the network connection, or download a model in Settings."). The model hub's own text (addresses,
// transport messages) is written to the log instead.
#pragma once

#include <exception>
#include <stop_token>
#include <string>

namespace kestu {

class ModelDownloadFailure : public std::exception {
public:
    explicit ModelDownloadFailure(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// What a user can do about a failed download besides the remedy of its cause.
enum class ModelDownloadAlternative {
    // A speech model: another one can be downloaded in the settings window.
    downloadAnotherModel,
    // Nothing else (the speaker detection models have no choice).
    none,
};

// Call inside a catch block with the caught failure of downloading `modelName`. A failure of the
// model hub becomes a ModelDownloadFailure (its own text is logged); a stop that was asked for,
// and any other failure, is thrown again unchanged.
[[noreturn]] void rethrowModelDownloadFailure(const std::string& modelName, ModelDownloadAlternative alternative,
                                              const std::exception_ptr& failure, const std::stop_token& stop);

}  // namespace kestu
