// libFuzzer's entry points for an executable built from exactly one target file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "common/Registry.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Some entry points report refusals on standard output; libFuzzer talks on standard error.
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) {
        ::dup2(devNull, STDOUT_FILENO);
        ::close(devNull);
    }
    QuorvaneFuzz::Require(QuorvaneFuzz::Targets().size() == 1,
                          "a fuzzer executable holds exactly one target");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const QuorvaneFuzz::TEntry entry = QuorvaneFuzz::Targets().front().Entry;
    return entry(data, size);
}
