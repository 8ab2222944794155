// The parts of the SDK's widgets, found by the object names they carry (see
// ConsentDialog.h, DialogUserInterface.h, PrivacySettings.h). Header only.
#ifndef CONSENTRY_TESTS_WIDGETPARTS_H
#define CONSENTRY_TESTS_WIDGETPARTS_H

#include <vector>

#include <QApplication>
#include <QPushButton>
#include <QString>
#include <QWidget>

namespace testing_host {

template <typename Part>
Part* partOf(const QObject& widget, const char* name)
{
    return widget.findChild<Part*>(QString::fromLatin1(name));
}

// A window the SDK shows beside its dialog, while it exists.
inline QWidget* windowNamed(const char* name)
{
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->objectName() == QLatin1String(name)) {
            return window;
        }
    }
    return nullptr;
}

// A dialog's choice buttons, in the order offered.
inline std::vector<QPushButton*> choiceButtonsOf(const QObject& dialog)
{
    std::vector<QPushButton*> buttons;
    while (QPushButton* button =
               partOf<QPushButton>(dialog, QStringLiteral("choice%1").arg(buttons.size()).toLatin1().constData())) {
        buttons.push_back(button);
    }
    return buttons;
}

}  // namespace testing_host

#endif
