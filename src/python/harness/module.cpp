// The `harness` submodule: the `Session` class, single writer of one run.
// Its methods are rows in the class's fixed order, which is the order of the
// class's namespace (test_session.py's test_methods_in_their_fixed_order pins
// it); each row is the operation of one group file.
#include "adjudication.hpp"
#include "messages.hpp"
#include "navigation.hpp"
#include "replies.hpp"
#include "requests.hpp"
#include "run.hpp"
#include "session_object.hpp"
#include "tools.hpp"

#include "harness/errors.hpp"
#include "python/boundary/bind.hpp"
#include "python/boundary/module.hpp"
#include "python/registration.hpp"

namespace sorv::py {
namespace {

// A run directory the harness cannot use is refused as ValueError, its
// refusals' class; so is one that names no file.
using Refused = Raises<&ErrorException<harness::HarnessError>::type>;

// Each row binds one operation, so reordering rows changes the class namespace. Rows with a
// signature take arguments; rows with just a name take none. restore and restore_with_config are
// static because no session exists yet when they are called, and they carry Refused since they
// open a run directory. Two operations appear twice: record_navigation_reply and
// record_navigation_failure also serve the adjudication names. This works because the parameters
// match in number, order and type: record_adjudication_reply(request, reply) reaches
// record_navigation_reply with the same two texts, and only the Python name differs.
constexpr MethodDef kSessionMethods[] = {
    static_method<&ops::restore, kRestore, Refused>(
        "Restore only after the recorded run and its authority have been verified."),
    static_method<&ops::restore_with_config, kRestoreWithConfig, Refused>(""),
    method<&ops::run_id>("run_id", ""),
    method<&ops::checkpoint_path>("checkpoint_path", ""),
    method<&ops::config>("config", ""),
    method<&ops::head>("head", "The durable head to retain for a subsequent restore."),
    method<&ops::ensure_writer>("ensure_writer",
                                "Verify this process still owns the current run before host side effects."),
    method<&ops::start_turn>("start_turn", "Reset the host's per-turn navigation and elapsed-time budgets."),
    method<&ops::account_navigation_elapsed, kAccountNavigationElapsed>(
        "Charge the host's external navigation work to the same elapsed budget."),
    method<&ops::record_request, kRecordRequest>(
        "Record the exact request before dispatch, returning its JSON receipt."),
    method<&ops::record_rendered_request, kRecordRenderedRequest>(""),
    method<&ops::record_reply, kRecordReply>("Record an observation before it can receive a verdict."),
    method<&ops::record_verdict, kRecordVerdict>("Classify an observation as answer, narration, or question."),
    method<&ops::record_failure, kRecordFailure>(
        "Record failed adjudication without turning a pending reply into success."),
    method<&ops::record_intervention, kRecordIntervention>(
        "Append an explicit host intervention, preserving its causal parent."),
    method<&ops::re_read, kReRead>("Retrieve a bounded page; access and byte limits remain host decisions."),
    method<&ops::project, kProject>("Project caller-supplied role/content messages under the host budget."),
    method<&ops::record_messages, kRecordMessages>(""),
    method<&ops::restored_messages>("restored_messages", ""),
    method<&ops::retain_tool_output, kRetainToolOutput>(""),
    method<&ops::begin_tool_batch, kBeginToolBatch>(
        "Commit the assistant envelope and queued occurrences before execution."),
    method<&ops::start_tool_call, kStartToolCall>(
        "Verify writer authority and record execution intent before host effects."),
    method<&ops::record_tool_return, kRecordToolReturn>(
        "Commit observed bytes immediately. Only an explicitly typed tool error\n"
        "uses `failed`; string contents never determine the recorded outcome."),
    method<&ops::record_tool_delivery, kRecordToolDelivery>(
        "Record the provider envelope after committing the observed return."),
    method<&ops::record_tool_sources, kRecordToolSources>(
        "Attach retained external sources after the raw return is committed."),
    method<&ops::resolve_tool_call, kResolveToolCall>(
        "Close a queued call using an explicitly host-authored substitute."),
    method<&ops::interrupt_tool_batch, kInterruptToolBatch>(
        "Close remaining protocol slots without replaying external work."),
    method<&ops::tool_call, kToolCall>(""),
    method<&ops::record_outcome, kRecordOutcome>(""),
    method<&ops::record_host_message, kRecordHostMessage>(""),
    method<&ops::record_host_envelope, kRecordHostEnvelope>(""),
    method<&ops::record_model_message, kRecordModelMessage>(""),
    method<&ops::last_message>("last_message", ""),
    method<&ops::catalog, kCatalog>(""),
    method<&ops::project_selection, kProjectSelection>(""),
    method<&ops::record_navigation_request, kRecordNavigationRequest>(""),
    method<&ops::record_navigation_reply, kRecordNavigationReply>(""),
    method<&ops::record_navigation_failure, kRecordNavigationFailure>(""),
    method<&ops::record_adjudication_request, kRecordAdjudicationRequest>(""),
    method<&ops::record_navigation_reply, kRecordAdjudicationReply>(""),
    method<&ops::record_navigation_failure, kRecordAdjudicationFailure>(""),
    method<&ops::replay, kReplay>("Replay the verified bytes of a previously recorded request."),
    method<&ops::pending_replies>("pending_replies",
                                  "Observations which still need a verdict; a pending reply is not success."),
};

}  // namespace

// Describes the class to the binding layer. Construction from Python goes to ops::create with the
// kNew signature, and it maps harness refusals through Refused just as the two restore rows do, so
// opening a run fails in the same way by each route. The class's doc text is produced from that
// same signature, with an empty description. `methods` refers to an array with static storage,
// which therefore outlives the returned value; a local array would not be a sound replacement.
// Designated initializers must keep the order in which ClassDef declares its members.
ClassDef Class<harness::Session>::def() {
  return {.module = "builtins",
          .bare_name = true,
          .doc = kNew.doc(""),
          .new_slot = new_object<&ops::create, kNew, Refused>,
          .methods = kSessionMethods};
}

// The template argument picks the class, whose description comes from def() above. The function is
// noexcept, so failure has to be reported through the bool; an exception leaving here would end
// the process.
bool fill_harness_module(PyObject* harness) noexcept { return add_classes<harness::Session>(harness); }

}  // namespace sorv::py
