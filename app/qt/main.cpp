// korvane: the desktop workbench.
#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include "app/qt/application.h"
#include "app/qt/icons.h"
#include "app/qt/prompt.h"
#include "shape/random.h"

// Random seed: the sampling's random source is seeded once at start-up from
// the clock, in whole seconds. When the environment variable KORVANE_SEED
// holds a decimal number (0 to 4294967295) the source is seeded with that
// number instead, which makes a session repeatable: the same pictures, panel
// settings and boxes then give the same results as korvane-cli --seed N.
// Any other value of KORVANE_SEED is reported and the clock is used.
int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setWindowIcon(korvane::program_icon());

  const char* seed_text = std::getenv("KORVANE_SEED");
  if (const auto seed = korvane::seed_from_text(seed_text)) {
    korvane::random_source().seed(*seed);
  } else {
    if (seed_text && *seed_text) {
      std::fprintf(stderr, "korvane: KORVANE_SEED=\"%s\" is not a decimal number; seeding from the clock\n",
                   seed_text);
    }
    korvane::seed_random_from_clock();
  }

  korvane::DialogPrompt prompt;
  korvane::CKorvaneApp app(prompt);
  if (!app.InitInstance()) return 1;
  return application.exec();
}
