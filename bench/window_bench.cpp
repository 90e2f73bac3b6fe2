// window_bench: the main window on the offscreen platform with a program folder of 500 projects.
//
//   BM_StartUp        constructing TForm1 (the whole start-up: INI file, single-instance mark,
//                     project list, loading the last project) until the window is shown
//   BM_SwitchProject  selecting another project in the list: LastProject written, the editor
//                     saved into the previous project's file, the next one loaded
//
// Run: build/bin/window_bench (it sets the offscreen platform and a private lock folder itself).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QListWidget>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/main_window.h"

namespace {

constexpr int kProjects = 500;

// A program folder with the setup header file and kProjects projects of a few script lines.
class BenchFolder {
  public:
    BenchFolder() {
        folder_ = std::filesystem::path(dir_.path().toStdString());
        std::ofstream(folder_ / "Pondrel.hdr") << "stand-in installer\n";
        for (int i = 0; i < kProjects; ++i) {
            const std::string name = "project" + std::to_string(1000 + i);
            std::ofstream(folder_ / (name + ".prj"), std::ios::binary)
                << "EXE=/tmp/" << name << "-setup\r\nQUESTION=Install " << name
                << "?\r\nINPUT=/etc/hostname\r\nRUN=now\r\nOUTPUT=" << name << "/hostname\r\n";
        }
        std::ofstream(folder_ / "pondrel.ini") << "[General]\nLastProject=project1250\n";
    }
    std::filesystem::path Program() const { return folder_ / "pondrel"; }

  private:
    QTemporaryDir dir_;
    std::filesystem::path folder_;
};

BenchFolder& Folder() {
    static BenchFolder folder;
    return folder;
}

void BM_StartUp(benchmark::State& state) {
    for (auto _ : state) {
        auto form = std::make_unique<TForm1>(Folder().Program());
        QApplication::processEvents();
        if (!form->isVisible()) state.SkipWithError("the window was not shown");
        state.PauseTiming();
        form.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartUp)->Unit(benchmark::kMillisecond);

void BM_SwitchProject(benchmark::State& state) {
    TForm1 form(Folder().Program());
    auto* list = form.findChild<QListWidget*>(QStringLiteral("PList"));
    int row = 0;
    for (auto _ : state) {
        row = (row + 7) % kProjects;
        list->setCurrentRow(row);  // as a user's selection: the list's signal reaches the store
    }
    if (form.Store()->Selected() != row) state.SkipWithError("the selection did not load");
}
BENCHMARK(BM_SwitchProject)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
