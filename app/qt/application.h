// The application: start-up, the document and the main window, and the
// commands neither the active pane nor the window takes (Reset All, About).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace korvane {

class CKorvaneDoc;
class CMainFrame;
class Prompt;

class CKorvaneApp {
 public:
  explicit CKorvaneApp(Prompt& prompt);
  ~CKorvaneApp();
  CKorvaneApp(const CKorvaneApp&) = delete;
  CKorvaneApp& operator=(const CKorvaneApp&) = delete;

  // Start-up after the QApplication exists: the settings key, the document,
  // the main window with its panes, Reset All of the empty workspace with the
  // panes' initial update, then the window shown maximised.
  bool InitInstance();

  // Reset All (57600) and About Program (57664); false for anything else.
  bool OnCommand(int command);

  CKorvaneDoc* document() const { return document_.get(); }
  CMainFrame* main_frame() const { return frame_.get(); }

 private:
  Prompt& prompt_;
  std::unique_ptr<CKorvaneDoc> document_;
  std::unique_ptr<CMainFrame> frame_;  // destroyed first: its panes detach from the document
};

// The seed given by KORVANE_SEED: a decimal number from 0 to 4294967295,
// nothing otherwise (unset, empty, or not such a number).
std::optional<uint32_t> seed_from_text(const char* text);

}  // namespace korvane
