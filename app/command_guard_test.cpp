/*
 * Checks run_guarded against a scripted form that keeps the boxes it is asked to show. A table of
 * throwing jobs drives one parameterised test, which compares the recorded boxes with the single
 * box each case expects. Two plain tests cover the paths without a box: work that finishes, and a
 * throw that no handler matches.
 */
#include "app/command_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "app/scripted.h"

namespace korvane {
namespace {

struct ThrowCase {
  std::string name;
  std::function<void()> work;
  // Copied into FailureTexts; the two length_error cases throw the same text and differ only here,
  // so they show both branches of that handler.
  bool length_error_is_memory;
  MessageBox expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in ThrowCase's namespace;
// failures then print the case's name.
void PrintTo(const ThrowCase& c, std::ostream* out) { *out << c.name; }

class Guarded : public ::testing::TestWithParam<ThrowCase> {};

// Each failure a command can meet becomes one box under the command's
// caption, with the kind that tells a refusal from a failure.
TEST_P(Guarded, TurnsWhatTheWorkThrowsIntoOneBox) {
  ScriptedForm form;
  const FailureTexts texts{"Caption ...", "No memory.", GetParam().length_error_is_memory};
  // The hook runs before the box is shown.
  std::size_t shown_before_hook = 1;
  EXPECT_FALSE(run_guarded(form, texts, GetParam().work, [&] { shown_before_hook = form.messages.size(); }));
  // The count starts at 1, so a hook that never ran fails here just as one that ran after the box
  // would.
  EXPECT_EQ(shown_before_hook, 0u);
  // Comparing the whole list also catches a missing or a second box.
  EXPECT_EQ(form.messages, std::vector<MessageBox>{GetParam().expected});
}

// Several cases depend on handler order: invalid_argument, length_error and system_error all
// derive from std::exception, so its handler must come last. Case names become test names, so they
// must be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    Failures, Guarded,
    ::testing::Values(
        ThrowCase{"RefusedArgument", [] { throw std::invalid_argument("Sigma is too large."); }, false,
                  {"Sigma is too large.", "Caption ...", MessageKind::Warning}},
        ThrowCase{"BareText", [] { throw "matrixT::Solve(): Singular matrix!"; }, false,
                  {"matrixT::Solve(): Singular matrix!", "Caption ...", MessageKind::Error}},
        ThrowCase{"NoMemory", [] { throw std::bad_alloc(); }, false, {"No memory.", "Caption ...", MessageKind::Error}},
        ThrowCase{"LengthAsMemory", [] { throw std::length_error("vector too long"); }, true,
                  {"No memory.", "Caption ...", MessageKind::Error}},
        ThrowCase{"LengthAsItself", [] { throw std::length_error("vector too long"); }, false,
                  {"vector too long", "Caption ...", MessageKind::Error}},
        ThrowCase{"OtherException", [] { throw std::runtime_error("No consistent alignment."); }, false,
                  {"No consistent alignment.", "Caption ...", MessageKind::Error}},
        // What std::thread throws when the system refuses a new thread.
        ThrowCase{"NoThreads",
                  [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
                  false,
                  {"The program could not start its worker threads.", "Caption ...", MessageKind::Error}},
        ThrowCase{"OtherSystemError",
                  [] { throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "open"); },
                  false,
                  {"open: No such file or directory", "Caption ...", MessageKind::Error}}),
    [](const ::testing::TestParamInfo<ThrowCase>& info) { return info.param.name; });

TEST(GuardedWork, ThatFinishesShowsNothing) {
  ScriptedForm form;
  bool ran = false;
  bool hooked = false;
  EXPECT_TRUE(run_guarded(form, {"Caption ...", "No memory."}, [&] { ran = true; }, [&] { hooked = true; }));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(hooked);
  EXPECT_TRUE(form.messages.empty());
}

// Anything else is not the command's to show.
TEST(GuardedWork, LetsOtherThrowsThrough) {
  ScriptedForm form;
  // An int matches none of the handlers, so it leaves run_guarded before the message_box call is
  // reached.
  EXPECT_THROW(run_guarded(form, {"Caption ...", "No memory."}, [] { throw 7; }), int);
  EXPECT_TRUE(form.messages.empty());
}

}  // namespace
}  // namespace korvane
