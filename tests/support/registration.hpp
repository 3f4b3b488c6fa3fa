// Registers the component linked into this test binary on the host's
// recording builder, as a host would: zelFunction, then register_group.
#pragma once

#include <gtest/gtest.h>

#include "zel/host_api.h"
#include "recorder.hpp"

extern "C" void zelFunction(EntryRecord* record);

namespace zeltest {

// The recorded group (null, with a test failure, when there is none); a
// protocol violation or a stray call is a test failure.
inline const zelhost::GroupModel* record_registration(zelhost::Recorder& recorder) {
    EntryRecord record{};
    zelFunction(&record);
    if (record.register_group == nullptr) {
        ADD_FAILURE() << "zelFunction left register_group null";
        return nullptr;
    }
    recorder.begin();
    const zelhost::GroupModel* m = recorder.finish(record.register_group(recorder.handle()));
    if (m == nullptr) {
        ADD_FAILURE() << "register_group declared no group";
        return nullptr;
    }
    EXPECT_TRUE(m->violations.empty()) << m->violations.front().what;
    EXPECT_TRUE(recorder.stray().empty());
    return m;
}

}  // namespace zeltest
