// The engine's Qt types as the "Consentry" QML module names them. The host
// makes the client and the questions (they need its store) and hands them
// to QML; the models QML may make itself.
#ifndef CONSENTRY_QUICK_QUICKTYPES_H
#define CONSENTRY_QUICK_QUICKTYPES_H

#include <QtQml/qqml.h>

#include "consentry/engine/ConsentClient.h"
#include "consentry/engine/ConsentModels.h"
#include "consentry/engine/ConsentQuestions.h"

namespace consentry::quick {

struct ConsentClientForeign {
    Q_GADGET
    QML_FOREIGN(consentry::engine::ConsentClient)
    QML_NAMED_ELEMENT(ConsentClient)
    QML_UNCREATABLE("The host makes the ConsentClient, on its store, and hands it to QML.")
};

struct ConsentQuestionsForeign {
    Q_GADGET
    QML_FOREIGN(consentry::engine::ConsentQuestions)
    QML_NAMED_ELEMENT(ConsentQuestions)
    QML_UNCREATABLE("The host makes the ConsentQuestions, on its store, and hands them to QML.")
};

struct ConsentQuestionForeign {
    Q_GADGET
    QML_FOREIGN(consentry::engine::ConsentQuestion)
    QML_VALUE_TYPE(consentQuestion)
    QML_UNCREATABLE("A question comes from ConsentQuestions.")
};

struct ConsentDecisionForeign {
    Q_GADGET
    QML_FOREIGN(consentry::engine::ConsentDecision)
    QML_VALUE_TYPE(consentDecision)
    QML_UNCREATABLE("A decision comes from the client.")
};

// The models' shared bases: known to QML by what they give (client, count,
// policyName), never made there.
struct ClientTableModelForeign {
    Q_GADGET
    QML_FOREIGN(consentry::engine::ClientTableModel)
    QML_ANONYMOUS
};

struct PolicyTableModelForeign {
    Q_GADGET
    QML_FOREIGN(consentry::engine::PolicyTableModel)
    QML_ANONYMOUS
};

struct DecisionsModelForeign {
    Q_GADGET
    QML_FOREIGN(consentry::engine::DecisionsModel)
    QML_NAMED_ELEMENT(DecisionsModel)
};

struct ReceiptsModelForeign {
    Q_GADGET
    QML_FOREIGN(consentry::engine::ReceiptsModel)
    QML_NAMED_ELEMENT(ReceiptsModel)
};

struct UsesModelForeign {
    Q_GADGET
    QML_FOREIGN(consentry::engine::UsesModel)
    QML_NAMED_ELEMENT(UsesModel)
};

}  // namespace consentry::quick

#endif
