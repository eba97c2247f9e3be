// The model hub's answer to a repository file listing.
#include "fuzz/FuzzSupport.h"
#include "platform/hub/HubClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        (void)platform::hub::HubClient::parseFileList("openai/whisper-tiny", std::string(kestu::fuzz::text(data, size)));
    } catch (const platform::hub::HubError&) {
    }
    return 0;
}
