// Cost of the package's first entry: decoding and encoding the command tree
// of a package of N files in directories of 20 (the shape of a packed
// tree: an add container whose directories and files name their
// destinations below "$(target)"), with the target substituted as an
// install decodes it.  Bytes per second are those of the encoded entry.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "commands/cm_directory_commands.h"
#include "commands/cm_file_commands.h"
#include "commands/cm_file_system_object_containers.h"
#include "engine/run/cm_package.h"
#include "engine/run/package_codec.h"
#include "engine/run/variable_list.h"
#include "tests/support/plugin_factories.h"

namespace {

void fill(cm_package& package, int files) {
    package.set_name("bench");
    package.set_version("1.0");
    auto top = std::make_unique<cm_add_file_system_object_container>();
    for (int i = 0; i < files; ++i) {
        const std::string dir = "$(target)/include/dir" + std::to_string(i / 20);
        if (i % 20 == 0) {
            auto d = std::make_unique<cm_add_directory>();
            d->wrapped()->set_destination(pathname(dir));
            top->add(std::move(d), -1);
        }
        auto f = std::make_unique<cm_add_file>();
        f->wrapped()->set_destination(pathname(dir + "/header_file_" + std::to_string(i) + ".h"));
        f->wrapped()->set_crc(static_cast<uint32_t>(i) * 2654435761u);
        top->add(std::move(f), -1);
    }
    package.add_command(std::move(top));
}

const std::string& entry_of(int files) {
    static std::string data;
    static int made = -1;
    if (made != files) {
        register_plugin_factories();
        cm_package package;
        fill(package, files);
        data.clear();
        encode_package(package, data);
        made = files;
    }
    return data;
}

void BM_decode_package(benchmark::State& state) {
    const std::string& data = entry_of(static_cast<int>(state.range(0)));
    variable_list target;
    target.set(ustring("target"), ustring("/opt/install/target"));
    package_decode_options options;
    options.substitute_variables = true;
    options.variables = &target;
    for (auto _ : state) {
        cm_package package;
        std::string error;
        if (!decode_package(data, package, &error, options)) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(package.get_commands().first());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_decode_package)->Arg(1000)->Arg(8000)->Unit(benchmark::kMillisecond);

void BM_encode_package(benchmark::State& state) {
    const std::string& data = entry_of(static_cast<int>(state.range(0)));
    cm_package package;
    decode_package(data, package);
    for (auto _ : state) {
        std::string out;
        encode_package(package, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_encode_package)->Arg(8000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
