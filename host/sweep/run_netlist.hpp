// The netlist of one run: the base netlist with the run's values, recording what the metrics read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sweep.hpp"

namespace zelsweep {

class RunNetlists {
public:
    explicit RunNetlists(const Sweep& sweep);
    ~RunNetlists();
    std::string text(const std::vector<double>& values) const;

private:
    struct Base;
    const Sweep& sweep_;
    std::unique_ptr<Base> base_;
};

}  // namespace zelsweep
