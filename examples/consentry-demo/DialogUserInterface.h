// DialogUserInterface: the demo's user-interface component on a desktop.
//
// Subscribed to "event://Client/Component/UIManager" like the console one.
// Requests arrive on dispatcher threads and are handed to the Qt event loop
// of the main thread, so no dispatcher thread waits for the person; there
// they are shown one at a time, in arrival order, each in a ConsentDialog.
// Every answer is recorded as a consent receipt and only then sent back;
// when the receipt cannot be committed, nothing is sent, the person is told
// in a message box and `unrecorded` is called with the reason.
//
// Create and destroy it on the thread that runs the Qt event loop.
#ifndef CONSENTRY_DEMO_DIALOGUSERINTERFACE_H
#define CONSENTRY_DEMO_DIALOGUSERINTERFACE_H

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <boost/shared_ptr.hpp>

#include "BusHelpers.h"
#include "ConsentDialog.h"
#include "ConsentLabels.h"
#include "consentry/hostkit/HostKit.h"
#include "ConsentProtocol.h"

namespace sqlitestore {
class ConsentReceipts;
}

class DialogUserInterface : public QObject, public consentry::SubscribedSink {
public:
    using Unrecorded = std::function<void(const std::string& reason)>;

    DialogUserInterface(std::vector<std::string> choices, ConsentLabels labels, sqlitestore::ConsentReceipts& receipts,
                        std::string language, Unrecorded unrecorded);
    ~DialogUserInterface() override;

    void onMessage(boost::shared_ptr<LocalMessage> message) override;

    // The dialog on screen, if any (for tests and pictures).
    ConsentDialog* currentDialog() const { return shown; }

private:
    void arrived(boost::shared_ptr<LocalMessage> request);
    void showNext();
    void finished(const boost::shared_ptr<LocalMessage>& request, const std::string& answer);

    const std::vector<std::string> choices;
    const ConsentLabels labels;
    sqlitestore::ConsentReceipts& receipts;
    const std::string language;
    const Unrecorded unrecorded;

    // Touched only on the event loop's thread.
    std::deque<boost::shared_ptr<LocalMessage>> waiting;
    QPointer<ConsentDialog> shown;
    // Last: deliveries start once everything above exists, and end first.
    consentry::ScopedSubscription subscription{*this, consentry::protocol::userInterfaceTopic};
};

#endif
