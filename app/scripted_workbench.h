// The whole workbench on the scripted platform: the document with the
// control panel and the three picture panes attached in the program's order,
// emptied and initialised as at start-up.
#pragma once

#include "app/document.h"
#include "app/scripted.h"
#include "app/views.h"

namespace korvane {

struct ScriptedWorkbench {
  ScriptedWorkbench() { doc.OnNewDocument(); }

  CKorvaneDoc doc;
  ScriptedForm form;
  ScriptedPane panel_host, left_host, right_host, feature_host;
  CControlView panel{doc, panel_host, form};
  CLeftImageView template_pane{doc, left_host};
  CRightImageView test_pane{doc, right_host};
  CFeatureView feature_pane{doc, feature_host};
};

}  // namespace korvane
