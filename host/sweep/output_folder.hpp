// The output folder of a sweep: what it may not overwrite, and the lock that
// keeps a second sweep out of it while the first runs.
#pragma once

#include <string>

#include "sweep.hpp"

namespace zelsweep {

// Throws SweepError(kSweepOutputFailed) when the sweep would write over one of
// its inputs (the sweep file, the base netlist, the manifest, a plug-in named
// by path) or when the plot would replace an input, another output or no file.
void refuse_overwriting(const Sweep& s, const std::string& manifest, const std::string& plot);

// An exclusive flock on DIR/.lock, held for the object's life and released by
// the kernel however the process ends. The file names the holder's process id,
// which a refused sweep reports. Throws SweepError(kSweepOutputFailed).
class OutputLock {
public:
    explicit OutputLock(const std::string& folder);
    ~OutputLock();
    OutputLock(const OutputLock&) = delete;
    OutputLock& operator=(const OutputLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace zelsweep
