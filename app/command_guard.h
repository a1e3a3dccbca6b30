// The one way the panel's commands turn a failure into a message box.
#pragma once

#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "app/platform.h"

namespace korvane {

// How a command's failures read: the caption of their box and the sentence
// for a lack of memory.
struct FailureTexts {
  const char* caption;
  const char* no_memory;
  // Whether a std::length_error (a size beyond what a container can hold,
  // as Map's n x n matrices can ask for) reads as a lack of memory too;
  // otherwise its own text is shown.
  bool length_error_is_memory = false;
};

// What a command shows when the pool cannot start the threads its parallel
// loops need (the system refuses a new thread for now).
inline constexpr const char* kNoWorkerThreads = "The program could not start its worker threads.";

// Runs a command's work and shows what it throws as one box under the
// command's caption: a refused argument (std::invalid_argument) as a warning
// with its sentence, a lack of memory as an error with the command's
// sentence, worker threads that cannot start as an error with
// kNoWorkerThreads, and a bare text or any other std::exception as an error
// with its text. before_box, when given, runs just before the box. Returns
// whether the work finished.
template <class Work>
bool run_guarded(FormHost& form, const FailureTexts& texts, Work&& work,
                 const std::function<void()>& before_box = nullptr) {
  std::string message;
  MessageKind kind = MessageKind::Error;
  try {
    work();
    return true;
  } catch (const std::invalid_argument& e) {
    message = e.what();
    kind = MessageKind::Warning;
  } catch (const char* e) {
    message = e;
  } catch (const std::bad_alloc&) {
    message = texts.no_memory;
  } catch (const std::length_error& e) {
    message = texts.length_error_is_memory ? texts.no_memory : e.what();
  } catch (const std::system_error& e) {
    message = e.code() == std::errc::resource_unavailable_try_again ? kNoWorkerThreads : e.what();
  } catch (const std::exception& e) {
    message = e.what();
  }
  if (before_box) before_box();
  form.message_box(message, texts.caption, kind);
  return false;
}

// What a command's work threw, thrown again where the command's commit
// can show it through run_guarded; nothing when the work finished.
inline void rethrow_failure(const std::exception_ptr& failure) {
  if (failure) std::rethrow_exception(failure);
}

// Whether the work stopped on the user's request.
inline bool is_cancelled(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const WorkCancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace korvane
