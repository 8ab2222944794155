#!/bin/sh
# A question from the shell: asks consentryd, then reads the decision until
# the person has answered, as a script of the person's session does (its
# busctl connection ends with the call; the question stays on screen).
#   busctl_ask.sh APPLICATION POLICY
# Prints the request's path, then the decision read (JSON).
set -eu
application=$1
policy=$2
consent() {
    busctl --user --json=short call org.consentry.Consent1 /org/consentry/Consent1 org.consentry.Consent1 "$@"
}
consent Ask 'ssa{sv}' "$application" "$policy" 1 handle_token s shell1
for _ in $(seq 600); do
    decision=$(consent GetDecision ss "$application" "$policy")
    case $decision in
        *'"Prompt"'*) sleep 0.1 ;;
        *) echo "$decision"; exit 0 ;;
    esac
done
echo "busctl_ask: $application $policy was not answered" >&2
exit 1
