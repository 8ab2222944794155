// PrivacySettings: a ready privacy page for a Qt Widgets application. It
// lists every policy with its decision, where that comes from and when it
// was made; withdraws the selected decision; and shows the consent receipts
// of the selected policy (of every policy while none is selected), with the
// consent text the person was shown for the selected receipt.
//
// It follows the client: a decision changed here or in another process
// shows without a refresh. Nothing in it waits for the store on the GUI
// thread (see DecisionsModel). Its parts carry object names, for a style
// sheet or a test: "decisions" and "receipts" (the two tables), "withdraw",
// "textShown" (the kept text of the selected receipt) and "status" (what
// could not be done, said where the person looks). Create and use it on the
// GUI thread; the client must outlive it.
#ifndef CONSENTRY_WIDGETS_PRIVACYSETTINGS_H
#define CONSENTRY_WIDGETS_PRIVACYSETTINGS_H

#include <memory>

#include <QWidget>

#include "consentry/widgets/WidgetsExport.h"

namespace consentry::engine {
class ConsentClient;
class DecisionsModel;
class ReceiptsModel;
}  // namespace consentry::engine

namespace consentry::widgets {

class CONSENTRY_WIDGETS_EXPORT PrivacySettings : public QWidget {
    Q_OBJECT

public:
    explicit PrivacySettings(consentry::engine::ConsentClient& client, QWidget* parent = nullptr);
    ~PrivacySettings() override;

    consentry::engine::DecisionsModel& decisions() const;
    consentry::engine::ReceiptsModel& receipts() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace consentry::widgets

#endif
