#include "OsipParser.h"

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include <mutex>

namespace sipstack::osip {

void ensureParserInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { parser_init(); });
}

namespace {

template <class T>
using ToStr = int (*)(const T*, char**);

// Each element of an oSIP list written back as text.
template <class T>
void eachOf(osip_list_t* list, ToStr<T> toStr, std::string_view name,
            const std::function<void(std::string_view, std::string_view)>& header) {
  int size = osip_list_size(list);
  osip_list_iterator_t it;
  auto* element = static_cast<T*>(osip_list_get_first(list, &it));
  for (int i = 0; i < size && element; ++i) {
    char* text = nullptr;
    if (toStr(element, &text) == 0 && text) {
      header(name, text);
      osip_free(text);
    }
    element = static_cast<T*>(osip_list_get_next(&it));
  }
}

template <class T>
void one(T* element, ToStr<T> toStr, std::string_view name,
         const std::function<void(std::string_view, std::string_view)>& header) {
  if (!element) return;
  char* text = nullptr;
  if (toStr(element, &text) == 0 && text) {
    header(name, text);
    osip_free(text);
  }
}

struct MessageGuard {
  osip_message_t* message = nullptr;
  ~MessageGuard() {
    if (message) osip_message_free(message);
  }
};

}  // namespace

bool parseMessage(std::string_view wire, bool sipfrag, StartLine& start,
                  const std::function<void(std::string_view name, std::string_view value)>& header) {
  ensureParserInitialised();
  MessageGuard guard;
  if (osip_message_init(&guard.message) != 0) return false;
  osip_message_t* m = guard.message;
  int rc = sipfrag ? osip_message_parse_sipfrag(m, wire.data(), wire.size())
                   : osip_message_parse(m, wire.data(), wire.size());
  if (rc != 0) return false;

  if (m->sip_method) {
    start.request = true;
    start.method = m->sip_method;
    if (m->req_uri) {
      char* text = nullptr;
      if (osip_uri_to_str(m->req_uri, &text) == 0 && text) {
        start.uri = text;
        osip_free(text);
      }
    }
  } else {
    start.code = m->status_code;
    start.reason = m->reason_phrase ? m->reason_phrase : "";
  }
  start.version = m->sip_version ? m->sip_version : "";

  eachOf<osip_via_t>(&m->vias, osip_via_to_str, "Via", header);
  eachOf<osip_route_t>(&m->routes, osip_route_to_str, "Route", header);
  eachOf<osip_record_route_t>(&m->record_routes, osip_record_route_to_str, "Record-Route", header);
  one<osip_from_t>(m->from, osip_from_to_str, "From", header);
  one<osip_to_t>(m->to, osip_to_to_str, "To", header);
  one<osip_call_id_t>(m->call_id, osip_call_id_to_str, "Call-ID", header);
  one<osip_cseq_t>(m->cseq, osip_cseq_to_str, "CSeq", header);
  eachOf<osip_contact_t>(&m->contacts, osip_contact_to_str, "Contact", header);
  eachOf<osip_authorization_t>(&m->authorizations, osip_authorization_to_str, "Authorization", header);
  eachOf<osip_proxy_authorization_t>(&m->proxy_authorizations, osip_authorization_to_str,
                                     "Proxy-Authorization", header);
  eachOf<osip_www_authenticate_t>(&m->www_authenticates, osip_www_authenticate_to_str, "WWW-Authenticate", header);
  eachOf<osip_proxy_authenticate_t>(&m->proxy_authenticates, osip_www_authenticate_to_str, "Proxy-Authenticate",
                                    header);
  eachOf<osip_accept_t>(&m->accepts, osip_accept_to_str, "Accept", header);
  eachOf<osip_accept_encoding_t>(&m->accept_encodings, osip_accept_encoding_to_str, "Accept-Encoding", header);
  eachOf<osip_accept_language_t>(&m->accept_languages, osip_accept_language_to_str, "Accept-Language", header);
  eachOf<osip_alert_info_t>(&m->alert_infos, osip_call_info_to_str, "Alert-Info", header);
  eachOf<osip_allow_t>(&m->allows, osip_allow_to_str, "Allow", header);
  eachOf<osip_authentication_info_t>(&m->authentication_infos, osip_authentication_info_to_str,
                                     "Authentication-Info", header);
  eachOf<osip_call_info_t>(&m->call_infos, osip_call_info_to_str, "Call-Info", header);
  eachOf<osip_content_encoding_t>(&m->content_encodings, osip_content_encoding_to_str, "Content-Encoding", header);
  eachOf<osip_error_info_t>(&m->error_infos, osip_call_info_to_str, "Error-Info", header);
  one<osip_mime_version_t>(m->mime_version, osip_content_length_to_str, "MIME-Version", header);

  int size = osip_list_size(&m->headers);
  for (int i = 0; i < size; ++i) {
    auto* h = static_cast<osip_header_t*>(osip_list_get(&m->headers, i));
    if (h && h->hname) header(h->hname, h->hvalue ? h->hvalue : "");
  }
  one<osip_content_type_t>(m->content_type, osip_content_type_to_str, "Content-Type", header);
  one<osip_content_length_t>(m->content_length, osip_content_length_to_str, "Content-Length", header);
  return true;
}

}  // namespace sipstack::osip
