#!/bin/sh
# consentryd from the shell, as a script of the person's session uses it:
# reads a decision, records a use under it and withdraws another.
#   busctl_client.sh APPLICATION READ_POLICY WITHDRAW_POLICY
# Prints the decision read, then the withdrawal's receipt id.
set -eu
application=$1
read_policy=$2
withdraw_policy=$3
consent() {
    busctl --user --json=short call org.consentry.Consent1 /org/consentry/Consent1 org.consentry.Consent1 "$@"
}
consent GetDecision ss "$application" "$read_policy"
consent RecordUse sssstay "$application" "$read_policy" shell-report https://stats.example 5 5 104 101 108 108 111
consent Withdraw ss "$application" "$withdraw_policy"
