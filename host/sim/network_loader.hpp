// A netlist of real plug-ins, loaded and assembled into a Network (the same
// loading as `zelhost simulate`; run.cpp can share it once both are merged).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "netlist.hpp"
#include "network.hpp"
#include "zelhost/loader.hpp"

namespace zelsim {

struct LoadedNetwork {
    Netlist netlist;
    zelhost::Manifest manifest;
    std::map<std::string, std::unique_ptr<zelhost::Plugin>> plugins;
    std::vector<std::unique_ptr<zelhost::Instance>> instances;
    std::unique_ptr<Network> network;
};

// Throws NetlistError, AssemblyError or zelhost::LoadError. manifest "" is the
// build's. Instances whose plugin names a key of given take that model instead
// of a loaded plug-in (elements written in C++, as tests do).
std::unique_ptr<LoadedNetwork> load_network(const std::string& netlist_path, const std::string& manifest,
                                            const std::map<std::string, Model>& given = {});

}  // namespace zelsim
