// The cost of a log call with the database sink installed (what the loop thread pays), the
// same from several threads at once, the end-to-end rate into logs.db, and for comparison what
// writing each record straight into the database would cost the caller.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "core/logs/logs_db.h"
#include "core/logs/logs_db_handler.h"
#include "core/logs/logs_formatter.h"
#include "utils/log.h"

namespace {

namespace stdfs = std::filesystem;
using orvane::core::LogsDBHandler;

struct Fixture {
    stdfs::path dir;
    std::shared_ptr<LogsDBHandler> handler;
    int sink = 0;

    Fixture() {
        std::string tmpl = (stdfs::temp_directory_path() / "orvane-logs-bench-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        handler = std::make_shared<LogsDBHandler>((dir / "logs.db").string(), "", "", false);
        sink = orvane::log::add_sink([h = handler](const orvane::log::Record& r) { h->emit(r); });
        orvane::log::set_stderr(false);
    }
    ~Fixture() {
        orvane::log::remove_sink(sink);
        handler->close();
        std::error_code ec;
        stdfs::remove_all(dir, ec);
    }
};

std::unique_ptr<Fixture> g_fixture;

void BM_LogCall(benchmark::State& state) {
    if (state.thread_index() == 0) g_fixture = std::make_unique<Fixture>();
    std::int64_t i = 0;
    for (auto _ : state) orvane::log::debug("Uploading {} ({} bytes)", "Documents/report.odt", ++i);
    if (state.thread_index() == 0) {
        g_fixture->handler->flush();
        g_fixture.reset();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogCall)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// Records per second all the way into the file: the calls and the flush that waits for them.
void BM_IntoTheDatabase(benchmark::State& state) {
    Fixture fixture;
    const int batch = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) orvane::log::info("record {}", i);
        fixture.handler->flush();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_IntoTheDatabase)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// One autocommitted insert per record on the caller's thread: what a synchronous sink would cost.
void BM_DirectInsert(benchmark::State& state) {
    std::string tmpl = (stdfs::temp_directory_path() / "orvane-logs-bench-XXXXXX").string();
    stdfs::path dir = mkdtemp(tmpl.data());
    {
        orvane::core::LogsDBInstaller((dir / "logs.db").string()).install();
        orvane::core::LogsDB db((dir / "logs.db").string());
        db.setup();
        orvane::core::LogsFormatter formatter;
        orvane::log::Record record;
        record.message = "Uploading Documents/report.odt (1234 bytes)";
        record.thread_name = "CoreLoopThread";
        record.file = __FILE__;
        record.function = "void orvane::sync::Syncer::run(int)";
        record.line = 42;
        for (auto _ : state) db.add(LogsDBHandler::to_log(record, formatter));
    }
    std::error_code ec;
    stdfs::remove_all(dir, ec);
}
BENCHMARK(BM_DirectInsert);

}  // namespace

BENCHMARK_MAIN();
