// The window the Qt Quick consent dialog is: a QQuickWindow that screen
// readers meet as a dialog named by its title, as they meet the Widgets
// dialog. Qt Quick reports every window as a frame and says its title twice
// (as its name and its description); the dialog's own accessible
// interface says what it is, and hands the window's items on as its
// children.
#ifndef CONSENTRY_QUICK_CONSENTDIALOGWINDOW_H
#define CONSENTRY_QUICK_CONSENTDIALOGWINDOW_H

#include <QQuickWindow>
#include <QtQml/qqml.h>

namespace consentry::quickdialog {

class ConsentDialogWindow : public QQuickWindow {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit ConsentDialogWindow(QWindow* parent = nullptr);
};

}  // namespace consentry::quickdialog

#endif
