#include "app/qt/application.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstdlib>

#include "app/document.h"
#include "app/qt/main_frame.h"
#include "app/qt/prompt.h"
#include "app/resource.h"

namespace korvane {

CKorvaneApp::CKorvaneApp(Prompt& prompt) : prompt_(prompt) {}

CKorvaneApp::~CKorvaneApp() {
  frame_.reset();
  document_.reset();
}

bool CKorvaneApp::InitInstance() {
  // The per-user settings key. The workbench reads and writes nothing there.
  QCoreApplication::setOrganizationName(QStringLiteral("Local AppWizard-Generated Applications"));
  QCoreApplication::setApplicationName(QStringLiteral("Korvane"));

  document_ = std::make_unique<CKorvaneDoc>();
  frame_ = std::make_unique<CMainFrame>(*document_, prompt_, [this](int command) { return OnCommand(command); });
  // A new, empty workspace: ResetAll, then every pane's initial update.
  document_->OnNewDocument();
  frame_->update_title();
  frame_->show_maximized_at_start();
  return true;
}

bool CKorvaneApp::OnCommand(int command) {
  switch (command) {
    case ID_FILE_NEW:
      // Refused while a command's work runs: the work reads the document.
      if (document_->m_working) return true;
      // The document is never modified, so nothing is asked.
      document_->OnNewDocument();
      return true;
    case ID_APP_ABOUT:
      prompt_.about(frame_.get());
      return true;
    default:
      return false;
  }
}

std::optional<uint32_t> seed_from_text(const char* text) {
  if (!text || !*text) return std::nullopt;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno == ERANGE || *end != '\0' || value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace korvane
