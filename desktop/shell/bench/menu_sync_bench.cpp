// One full menu-state sync (45 item changes) on the built menu inside a shown
// window; budget 2 ms per sync.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>

#include "app_menu.h"
#include "fake_app.h"
#include "private_display.h"

namespace {

constexpr double kBudgetMs = 2.0;
// Left by the last run of BM_MenuSync for main to judge. It stays 0 when no sync was timed, and
// main counts 0 as a failure.
double g_ms_per_sync = 0;

// Gives two opposite states: all sixteen flags, the appearance mode and the shortcut text differ
// between on and off. The shortcut stays enabled in both, so a sync has to remove one binding and
// add another.
ostrafen::DesktopMenuState state(bool on) {
  ostrafen::DesktopMenuState s;
  for (bool* b : {&s.solVista, &s.screenReaderMode, &s.alwaysPreferPlainText,
                  &s.defaultComposePlainText, &s.autoDarkMode, &s.highContrast, &s.reduceMotion,
                  &s.readableFont, &s.textSpacing, &s.soundEnabled, &s.largerControls,
                  &s.strongerBorders, &s.reduceTransparency, &s.streamlinedMode,
                  &s.hideSidebarLabels, &s.largeInboxCheckboxes})
    *b = on;
  s.appearanceMode = on ? "dark" : "light";
  s.windowScreenshotShortcutEnabled = true;
  s.windowScreenshotShortcut = on ? "Alt + Shift + X" : "Alt+Shift+S";
  return s;
}

void BM_MenuSync(benchmark::State& st) {
  menu_test::FakeApp app;
  std::string error;
  GtkMenuBar* bar = ostrafen::build_app_menu(app, {}, &error);
  if (!bar) {
    st.SkipWithError(error.c_str());
    return;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bar));
  gtk_widget_show_all(window);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  app.window = GTK_WINDOW(window);
  // The sync asks the app handle for its bar and returns an error when there is none, so this
  // comes before the timed loop.
  app.bar = bar;
  const ostrafen::DesktopMenuState states[2] = {state(true), state(false)};
  size_t n = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : st) {
    // Alternate, so every sync flips every check mark and the shortcut.
    ostrafen::MenuError e = ostrafen::sync_desktop_app_menu(app, states[n++ & 1]);
    if (e) st.SkipWithError(e->c_str());
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The library may call this function several times with growing iteration counts; the figure of
  // the last call stays. 500 syncs in 250 ms give 0.5 ms, a quarter of the budget.
  if (n) g_ms_per_sync = std::chrono::duration<double, std::milli>(elapsed).count() / double(n);
  st.counters["budget_ratio"] = g_ms_per_sync / kBudgetMs;
  gtk_widget_destroy(window);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}
BENCHMARK(BM_MenuSync)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  menu_test::PrivateDisplay display;
  if (!display.start()) {
    fprintf(stderr, "bench_menu_sync: cannot start Xvfb\n");
    return 1;
  }
  setenv("NO_AT_BRIDGE", "1", 1);
  // Must come before gtk_init_check, which opens the display: with X11 alone allowed, GTK cannot
  // pick a Wayland session instead of the private display.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "bench_menu_sync: gtk_init failed\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double ratio = g_ms_per_sync / kBudgetMs;
  printf("menu sync: %.4f ms per sync, %.3f of the %.0f ms budget\n", g_ms_per_sync, ratio,
         kBudgetMs);
  if (g_ms_per_sync <= 0 || ratio > 1.0) {
    printf("menu sync: over budget\n");
    return 1;
  }
  return 0;
}
