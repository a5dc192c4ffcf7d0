// SOAP 1.1 action calls.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace tpdmc {

// Caps both the download in http_soap_post and the parse in soap_read_answer at 8388608 bytes, so
// an answer that fits the first limit also fits the second.
constexpr size_t kSoapMax = 8u << 20;

// Walks the answer once and fills outs[i] with the text of the response child named out_names[i].
// Returns 0 on success, -1 with g_code -6 for a UPnP error code or -9 for an unreadable answer,
// and 2 when no response element was found.
int soap_read_answer(const char* text, size_t len, const char* action, const char* const* out_names,
                     sb* const* outs, int nout, int* upnp_error, char* err, size_t err_size) {
  char resp[160];
  snprintf(resp, sizeof resp, "%sResponse", action);
  xml* r = xml_open_max(text, len, kSoapMax, err, err_size);
  if (!r) {
    g_code = -9;
    return -1;
  }
  bool fault = false;
  int fstate = 0;  // 1 in UPnPError, 2 in errorCode
  bool in_desc = false;
  // Depth of the response element while inside it, -1 outside. xml_next raises the depth before it
  // reports a start tag, so direct children read resp_depth + 1 and deeper elements with the same
  // names are not taken.
  int resp_depth = -1;
  bool seen = false;
  int taking = -1;
  char code[16] = "", desc[121] = "";
  bool code_taken = false;
  bool closed = false;
  const char* s;
  size_t n;
  // Drops text and failure flags left by an earlier call; an output the answer doesn't mention
  // stays an empty string.
  for (int i = 0; i < nout; ++i) sb_reset(outs[i]);
  for (;;) {
    int ev = xml_next(r, &s, &n);
    if (ev <= 0) break;
    if (ev == XML_START) {
      const char* ln = local_name(s);
      if (strcmp(ln, "Fault") == 0) {
        fault = true;
      } else if (fault) {
        if (strcmp(ln, "UPnPError") == 0) fstate = 1;
        else if (fstate == 1 && strcmp(ln, "errorCode") == 0) fstate = 2;
        else if (fstate == 1 && strcmp(ln, "errorDescription") == 0) in_desc = true;
      } else if (strcmp(ln, resp) == 0) {
        resp_depth = xml_depth(r);
        seen = true;
      } else if (resp_depth >= 0 && xml_depth(r) == resp_depth + 1) {
        for (int i = 0; i < nout; ++i)
          if (strcmp(ln, out_names[i]) == 0) taking = i;
      }
    } else if (ev == XML_TEXT) {
      if (fstate == 2) {
        copy_cutn(code, sizeof code, s, n);
        code_taken = true;
      } else if (in_desc) {
        copy_cutn(desc, sizeof desc, s, n);
      } else if (taking >= 0) {
        // Appends because xml_next hands out long text in several events; a copy would keep just
        // the last piece.
        sb_putn(outs[taking], s, n);
      }
    } else if (ev == XML_ENDTAG) {
      const char* ln = local_name(s);
      if (resp_depth >= 0 && strcmp(ln, resp) == 0) {
        resp_depth = -1;
        taking = -1;
        closed = true;
      } else if (taking >= 0 && strcmp(ln, out_names[taking]) == 0) {
        taking = -1;
      } else if (strcmp(ln, "errorCode") == 0 && fstate == 2) {
        fstate = 1;
      } else if (strcmp(ln, "errorDescription") == 0) {
        in_desc = false;
      } else if (strcmp(ln, "UPnPError") == 0) {
        in_desc = false;
        fstate = 0;
      } else if (strcmp(ln, "Fault") == 0) {
        fault = false;
        fstate = 0;
        in_desc = false;
      }
    }
  }
  xml_close(r);
  // A UPnP error code outranks a response element. An empty description still gives a message,
  // such as "UPnP error 720: SOAP fault".
  if (code_taken) {
    if (upnp_error) *upnp_error = atoi(code);
    snprintf(err, err_size, "UPnP error %s: %s", code, desc[0] ? desc : "SOAP fault");
    g_code = -6;
    return -1;
  }
  if (seen && !closed) {
    // A cut answer would pass for a short listing.
    snprintf(err, err_size, "SOAP %s: %s cut short", action, resp);
    g_code = -9;
    return -1;
  }
  if (seen) {
    // The failed flag stays set once an append runs out of memory, so one check after the walk
    // covers every append.
    for (int i = 0; i < nout; ++i)
      if (outs[i]->failed) {
        snprintf(err, err_size, "SOAP %s out of memory", out_names[i]);
        g_code = -9;
        return -1;
      }
    g_code = 0;
    return 0;
  }
  snprintf(err, err_size, "SOAP %s: no %s in the response", action, resp);
  g_code = -9;
  return 2;
}

// Posts one action to the device's control URL and reads the answer into outs. args goes into the
// envelope as it stands, so the caller must have escaped the values in it.
int soap_action_arg(const device* d, const char* service, const char* action, const char* args,
                    const char* const* out_names, sb* const* outs, int nout, int* upnp_error, char* err,
                    size_t err_size) {
  if (upnp_error) *upnp_error = 0;
  const char* control = nullptr;
  size_t sl = strlen(service);
  for (int i = 0; i < d->nsvc && !control; ++i) {
    size_t tl = strlen(d->svc[i].type);
    // Compares the tail of the type: "ContentDirectory:1" matches
    // "urn:schemas-upnp-org:service:ContentDirectory:1". The length test keeps the pointer inside
    // the shorter strings.
    if (tl >= sl && strcmp(d->svc[i].type + tl - sl, service) == 0) control = d->svc[i].control;
  }
  if (!control) {
    snprintf(err, err_size, "device has no %s service", service);
    g_code = -4;
    return -1;
  }
  char stype[200];
  snprintf(stype, sizeof stype, "urn:schemas-upnp-org:service:%s", service);
  sb body;
  sb_printf(&body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:%s xmlns:u=\"%s\">",
            action, stype);
  sb_puts(&body, args);
  sb_printf(&body, "</u:%s></s:Body></s:Envelope>", action);
  if (body.failed) {
    sb_free(&body);
    snprintf(err, err_size, "out of memory");
    g_code = -5;
    return -1;
  }
  char soapaction[300];
  snprintf(soapaction, sizeof soapaction, "\"%s#%s\"", stype, action);
  char* ans = nullptr;
  size_t len = 0;
  int64_t status = 0;
  char e[512];
  int rc = http_soap_post(control, sb_str(&body), soapaction, kSoapMax, &ans, &len, &status, e, sizeof e);
  sb_free(&body);
  if (rc == -3) {
    snprintf(err, err_size, "%s", e);
    g_code = -3;
    return -1;
  }
  if (rc == -2) {
    snprintf(err, err_size, "SOAP answer over %u bytes", static_cast<unsigned>(kSoapMax));
    g_code = -9;
    return -1;
  }
  if (rc != 0) {
    snprintf(err, err_size, "transport: %s", e[0] ? e : "failed");
    g_code = -3;
    return -1;
  }
  bool ok_status = status >= 200 && status <= 299;
  // Faults come with HTTP 500: read the UPnPError before the status decides.
  char rerr[512] = "";
  // Uses a buffer of its own, since the HTTP status may still replace this message.
  int pr = soap_read_answer(ans, len, action, out_names, outs, nout, upnp_error, rerr, sizeof rerr);
  free(ans);
  if (pr == -1 && g_code == -6) {
    snprintf(err, err_size, "%s", rerr);
    return -1;
  }
  // A bad status hides a mere parse complaint: a 500 with "<html/>" reports "HTTP 500 from" and
  // the control URL, not the lacking response element.
  if (!ok_status) {
    snprintf(err, err_size, "HTTP %ld from %s", static_cast<long>(status), control);
    g_code = (status == 401 || status == 403) ? -12 : -3;
    return -1;
  }
  // rerr is empty after a successful read, so this also clears err.
  snprintf(err, err_size, "%s", rerr);
  return pr;
}

}  // namespace tpdmc
