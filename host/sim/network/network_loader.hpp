// Netlists of real plug-ins: every instance's plug-in loaded (through the
// manifest, or by path) and set up with the netlist's parameters, and the
// simulator's view of it (Model). One loader for simulate, the small-signal
// commands and the tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "netlist.hpp"
#include "network.hpp"
#include "loader.hpp"

namespace zelsim {

struct LoadedInstances {
    zelhost::Manifest manifest;
    std::map<std::string, std::unique_ptr<zelhost::Plugin>> plugins;  // by the netlist's plugin text
    std::vector<std::unique_ptr<zelhost::Instance>> instances;        // the loaded ones, in netlist order
    std::vector<Model> models;                                         // one per netlist instance
};

// A plug-in named by path in a netlist is relative to the netlist.
std::string plugin_path(const Netlist& nl, const std::string& plugin);

// The manifest given, else the default one; with neither (no file at the
// default place and no $ZELHOST_MANIFEST) none: plug-ins named by path still
// load, with the manifest.json beside them.
zelhost::Manifest load_manifest(const std::string& given);

// Loads every instance's plug-in and runs its setup; the call site names the
// instance should a plug-in crash. Instances whose plugin names a key of
// `given` take that model instead (elements written in C++, as tests do).
// Throws NetlistError or zelhost::LoadError.
void load_instances(const Netlist& nl, const std::string& manifest_path, LoadedInstances& L,
                    const std::map<std::string, Model>& given = {});

struct LoadedNetwork {
    Netlist netlist;
    LoadedInstances loaded;
    std::unique_ptr<Network> network;
};

// read_netlist, load_instances and the assembled Network. Throws NetlistError,
// AssemblyError or zelhost::LoadError; manifest "" is the default one.
std::unique_ptr<LoadedNetwork> load_network(const std::string& netlist_path, const std::string& manifest,
                                            const std::map<std::string, Model>& given = {});

}  // namespace zelsim
