// The schemes the web views load from: the pages' scheme, served from the embedded files under
// their content policy, and the asset scheme, which streams a file the asset scope allows
// without ever reading it on the main thread.
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>

#include "config/asset_response.h"
#include "config/origins.h"
#include "platform/desktop/asset_protocol.h"
#include "platform/desktop/desktop_impl.h"

namespace quillmat::platform {

namespace {

// One asset request on its way to the worker and back. It owns a copy of the path and a share of
// the scope, so the worker needs nothing from the context; `opened` holds an error until
// open_asset_file replaces it.
struct AssetJob {
    std::filesystem::path file;
    std::shared_ptr<const config::AssetScope> scope;
    Result<AssetFile> opened = Error("not opened");
};

// WebKit gets the error only on loan, so it is freed here once the request is finished.
void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& text) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Answers 200 with `size` bytes of `stream` (the response holds its own reference to it).
void finish_stream(WebKitURISchemeRequest* request, GInputStream* stream, std::uint64_t size,
                   const std::string& mime, const std::optional<std::string>& policy = std::nullopt) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    if (policy) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
        // The response takes over the headers, so they are not released here.
        webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// Wraps a body held in memory as a stream. The string moves to the heap and belongs to the GBytes,
// whose free function deletes it with the last reference; the stream holds one, so the body
// outlasts this call while WebKit reads it.
void finish_bytes(WebKitURISchemeRequest* request, std::string body, const std::string& mime,
                  const std::optional<std::string>& policy) {
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    finish_stream(request, stream, g_bytes_get_size(bytes), mime, policy);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void serve_page(const config::AppContext& ctx, WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A request without a path is answered as one for "/".
    auto response = config::serve_asset(*ctx.assets, ctx.policy, path ? path : "/");
    if (!response) {
        finish_error(request, G_IO_ERROR_NOT_FOUND, std::string("not found: ") + (path ? path : ""));
        return;
    }
    finish_bytes(request, std::move(response->body), response->mime, response->policy);
}

// Runs in the main context that started the task, once the worker is done. The outcome is read
// from the task data, not from the task's return value, and the request reference taken in
// serve_asset_file is dropped on both paths.
void on_asset_opened(GObject*, GAsyncResult* result, gpointer data) {
    auto* request = static_cast<WebKitURISchemeRequest*>(data);
    auto* job = static_cast<AssetJob*>(g_task_get_task_data(G_TASK(result)));
    if (!job->opened) {
        finish_error(request, G_IO_ERROR_NOT_FOUND, job->opened.error().chain());
    } else {
        AssetFile& asset = *job->opened;
        // release() hands the descriptor over and TRUE makes the stream close it, so the job no
        // longer owns it when the task is freed.
        GInputStream* stream = g_unix_input_stream_new(asset.fd.release(), TRUE);
        finish_stream(request, stream, asset.size, asset.mime);
        g_object_unref(stream);
    }
    g_object_unref(request);
}

void serve_asset_file(const config::AppContext& ctx, WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const auto file = asset_path_from_uri(uri ? uri : "");
    // An address that gives no path and a context without a scope are both refused before any work
    // is queued.
    if (!file || !ctx.asset_scope) {
        finish_error(request, G_IO_ERROR_PERMISSION_DENIED,
                     std::string("asset not allowed by the scope: ") + (uri ? uri : ""));
        return;
    }
    // The scope check, opening and the first read happen on a worker; the body is then read
    // by WebKit through GLib's threads, so a slow disk or a huge file never stalls the windows.
    GTask* task = g_task_new(nullptr, nullptr, on_asset_opened, g_object_ref(request));
    // The task owns the job and deletes it with itself, after on_asset_opened has read it.
    g_task_set_task_data(task, new AssetJob{*file, ctx.asset_scope},
                         [](gpointer d) { delete static_cast<AssetJob*>(d); });
    g_task_run_in_thread(task, [](GTask*, gpointer, gpointer data, GCancellable*) {
        auto* job = static_cast<AssetJob*>(data);
        job->opened = open_asset_file(job->file, *job->scope);
    });
    g_object_unref(task);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    serve_page(static_cast<Desktop::Impl*>(data)->ctx, request);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    serve_asset_file(static_cast<Desktop::Impl*>(data)->ctx, request);
}

}  // namespace

// `impl` goes to the handlers as a bare pointer without a destroy function, so it must outlive
// their use by the web context.
void register_schemes(Desktop::Impl& impl) {
    WebKitWebContext* web = impl.web_context;
    webkit_web_context_register_uri_scheme(web, std::string(config::APP_SCHEME).c_str(), on_page_request,
                                           &impl, nullptr);
    if (impl.ctx.asset_protocol) {
        webkit_web_context_register_uri_scheme(web, std::string(config::ASSET_SCHEME).c_str(),
                                               on_asset_request, &impl, nullptr);
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    // Secure keeps WebKit from treating these loads as mixed content, and CORS-enabled lets pages
    // make cross-origin requests to them. Both schemes are marked even when the asset handler is
    // not registered.
    for (auto scheme : {config::APP_SCHEME, config::ASSET_SCHEME}) {
        const std::string s(scheme);
        webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
    }
}

}  // namespace quillmat::platform
