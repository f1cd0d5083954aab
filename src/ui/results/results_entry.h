// The results step of the wizard: shows what the scan found and lets the
// user recover it. Runs modally; returns the dialog's result.
#pragma once

class QWidget;

namespace tavrin {

int RunResultsDialog(QWidget* parent = nullptr);

}  // namespace tavrin
