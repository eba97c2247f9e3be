/*
 * Turns a failed model download into a ModelDownloadFailure with a message for the user when a
 * model hub error is found in it, looking through nested exceptions, and writes the hub's own text
 * to standard error. Failures without a hub error, hub cancellations and failures after a
 * requested stop are rethrown as they came.
 */
#include "kestu/Transcription/ModelDownloadFailure.h"

#include "kestu/Model/TranscriptionModel.h"
#include "platform/hub/HubClient.h"

#include <cstdio>
#include <optional>

namespace kestu {

namespace {

using platform::hub::HubError;
using platform::hub::HubErrorKind;

// The model hub's failure inside `failure`, also when a lower layer wrapped it (nested).
std::optional<HubErrorKind> hubFailureKind(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const HubError& error) {
        return error.kind();
    } catch (const std::exception& error) {
        try {
            // Throws the wrapped exception only when `error` also derives from
            // std::nested_exception; the recursion peels layer after layer until it finds a
            // HubError or reaches an unwrapped exception.
            std::rethrow_if_nested(error);
        } catch (...) {
            return hubFailureKind(std::current_exception());
        }
    } catch (...) {
    }
    return std::nullopt;
}

struct Explanation {
    const char* cause;
    const char* remedy;
};

Explanation explanation(HubErrorKind kind) {
    switch (kind) {
        case HubErrorKind::network: return {"the model hub cannot be reached", "Check the network connection"};
        case HubErrorKind::notFound: return {"the model hub does not have the files", "Try again later"};
        case HubErrorKind::unauthorized: return {"the model hub refused access to the files", "Try again later"};
        case HubErrorKind::httpStatus: return {"the model hub answered with an error", "Try again later"};
        case HubErrorKind::integrity: return {"the downloaded files were damaged", "Try again"};
        case HubErrorKind::invalidResponse: return {"the model hub sent an answer Kestu cannot read", "Try again later"};
        case HubErrorKind::fileSystem: return {"the files could not be saved", "Check that the disk has free space"};
        // Cancellation takes the generic wording here, although rethrowModelDownloadFailure never
        // builds a message for it.
        case HubErrorKind::cancelled: break;
    }
    return {"the download failed", "Try again"};
}

}  // namespace

void rethrowModelDownloadFailure(const std::string& modelName, ModelDownloadAlternative alternative,
                                 const std::exception_ptr& failure, const std::stop_token& stop) {
    const std::optional<HubErrorKind> kind = hubFailureKind(failure);
    // The stop check also keeps a hub error that followed a requested stop from being reported as
    // a download failure.
    if (!kind || *kind == HubErrorKind::cancelled || stop.stop_requested()) std::rethrow_exception(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Kestu: a download failed (%s): %s\n", modelName.c_str(), error.what());
    }
    const Explanation text = explanation(*kind);
    // For example fileSystem with alternative none gives "<name> could not be downloaded: the
    // files could not be saved. Check that the disk has free space."
    throw ModelDownloadFailure(modelName + " could not be downloaded: " + text.cause + ". " + text.remedy +
                               (alternative == ModelDownloadAlternative::downloadAnotherModel
                                    ? std::string(downloadAnotherModelInSettings)
                                    : std::string(".")));
}

}  // namespace kestu
