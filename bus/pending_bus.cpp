// Temporary: replaced by admission, dispatch and the status document.
#include "core/core.h"
bool Core::PublishStatusReport() { OpenModules(); return true; }
// Each event gets POST_ACCEPTED without being read or queued; only reply.result is written.
int32_t Core::PostEvent(const EventRecord&, EventReply& reply) { reply.result = POST_ACCEPTED; return 0; }
void Core::PostText(const wxString&) {}
void Core::PostDocument(const TiXmlDocument&, uint32_t) {}
void Core::DispatchEvents() {}
void Core::FreePayload(void*) {}
void Core::OpenStream(const EventRecord&) {}
// The stop signal is checked only between waits, so it takes effect once Wait() returns.
void EventHandlerThread::Execute() { while (!Signalled()) { core->wakeTrigger.load()->Wait(); } }
namespace host { extern "C" int32_t HostCallback(const EventRecord*, EventReply* r) { r->result = 0; return 0; } }
