// zolt_experiment_tracking.auth.authenticator: the login contract and its
// implementations.
//
//     import logging
//     import os
//     import webbrowser
//     from abc import ABC, abstractmethod
//     from zolt_experiment_tracking.auth.loopback import LoopbackHTTPServer as HTTPServer
//     from queue import Queue
//     from threading import Thread
//
//     import zolt_authn
//     import requests
//     from oic import rndstr
//     from oic.oic import Client
//     from oic.oic.message import RegistrationResponse
//     from oic.utils.authn.client import CLIENT_AUTHN_METHOD
//
//     from zolt_experiment_tracking.auth.user import User
//     from zolt_experiment_tracking.auth.utils import get_disposable_handler
//     from zolt_experiment_tracking.constants import ENV_LOGNAME, ENV_MLFLOW_TRACKING_TOKEN, ENV_BCK_LOGNAME
//     from zolt_experiment_tracking.exception import ExperimentTrackingException
//
//     logger = logging.getLogger(__name__)
//
//     class Authenticator(ABC): ...
//     class OIDCAuthenticator(Authenticator): ...      (the browser login)
//     class KervaAuthenticator(Authenticator): ...
#include "pyx.h"

namespace {

using pyx::Frame;
using pyx::handle;
using pyx::kw;
using pyx::object;

// Time limit of each HTTP request of a login, in seconds: (connect, read).
constexpr long kConnectTimeout = 10;
constexpr long kReadTimeout = 30;

object http_timeout() {
    object connect = pyx::check(PyLong_FromLong(kConnectTimeout));
    object read = pyx::check(PyLong_FromLong(kReadTimeout));
    return pyx::tuple({connect, read});
}

object concat(std::initializer_list<handle> parts) {
    object list = pyx::list();
    for (handle part : parts) pyx::append(list, part);
    return pyx::check(PyUnicode_Join(STR("").get(), list.get()));
}

// ---------------------------------------------------------------------------
// class Authenticator(ABC):
//     """Abstract class for Authentication."""
//
//     USER_KEY = "USER_KEY"
//     TOKEN_PROVIDER_KEY = "TOKEN_PROVIDER_KEY"

//     def __init__(self, *args, **kwargs):
//         self.__user = None
//         self.__token_provider = None
object Authenticator_init(const Frame& f) {
    handle self = f[0];
    pyx::setattr(self, ID(_Authenticator__user), Py_None);
    pyx::setattr(self, ID(_Authenticator__token_provider), Py_None);
    return pyx::none();
}

//     @staticmethod
//     def cleanup():
//         """Clearing-up previous authentication envs."""
//         if ENV_LOGNAME in os.environ:
//             if ENV_BCK_LOGNAME in os.environ:
//                 os.environ[ENV_LOGNAME] = os.environ[ENV_BCK_LOGNAME]
//                 del os.environ[ENV_BCK_LOGNAME]
//             else:
//                 os.environ[ENV_BCK_LOGNAME] = os.environ[ENV_LOGNAME]
//         if ENV_MLFLOW_TRACKING_TOKEN in os.environ:
//             del os.environ[ENV_MLFLOW_TRACKING_TOKEN]
object Authenticator_cleanup(const Frame& f) {
    object environ = pyx::getattr(f.global(ID(os)), ID(environ));
    object logname = f.global(ID(ENV_LOGNAME));
    if (pyx::contains(environ, logname)) {
        object backup = f.global(ID(ENV_BCK_LOGNAME));
        if (pyx::contains(environ, backup)) {
            pyx::setitem(environ, logname, pyx::getitem(environ, backup));
            pyx::delitem(environ, backup);
        } else {
            pyx::setitem(environ, backup, pyx::getitem(environ, logname));
        }
    }
    object token = f.global(ID(ENV_MLFLOW_TRACKING_TOKEN));
    if (pyx::contains(environ, token)) pyx::delitem(environ, token);
    return pyx::none();
}

//     @property
//     def is_authenticated(self) -> bool:
//         """Returns True if authenticated. False, otherwise."""
//         return bool(self.__user)
object Authenticator_is_authenticated(const Frame& f) {
    return pyx::boolean(pyx::truthy(pyx::getattr(f[0], ID(_Authenticator__user))));
}

//     @is_authenticated.setter
//     def is_authenticated(self, value):
//         raise AttributeError("Cannot change is_authenticated value!")
object Authenticator_set_is_authenticated(const Frame&) {
    pyx::raise(PyExc_AttributeError, "Cannot change is_authenticated value!");
}

//     @abstractmethod
//     def authenticate(self, **kwargs) -> User:
//         """Start authentication flow.
//         Implementations MUST call this method once authentication is successful"""
//         self.__user = kwargs[self.USER_KEY]
//         self.__token_provider = kwargs[self.TOKEN_PROVIDER_KEY]
//         return self.__user
object Authenticator_authenticate(const Frame& f) {
    handle self = f[0], kwargs = f[1];
    pyx::setattr(self, ID(_Authenticator__user), pyx::getitem(kwargs, pyx::getattr(self, ID(USER_KEY))));
    pyx::setattr(self, ID(_Authenticator__token_provider),
                 pyx::getitem(kwargs, pyx::getattr(self, ID(TOKEN_PROVIDER_KEY))));
    return pyx::getattr(self, ID(_Authenticator__user));
}

//     def token(self):
//         """Retrieve access token."""
//         if self.__token_provider is None:
//             raise LookupError("Token provider is not initialized!")
//         return str(self.__token_provider.token())
object Authenticator_token(const Frame& f) {
    object provider = pyx::getattr(f[0], ID(_Authenticator__token_provider));
    if (provider.is_none()) pyx::raise(PyExc_LookupError, "Token provider is not initialized!");
    return pyx::str(pyx::call_method(provider, ID(token)));
}

//     @property
//     def user(self):
//         """Retrieve user name."""
//         if self.__user is None:
//             raise LookupError("User is not found!, please login first!")
//         return self.__user
object Authenticator_user(const Frame& f) {
    object user = pyx::getattr(f[0], ID(_Authenticator__user));
    if (user.is_none()) pyx::raise(PyExc_LookupError, "User is not found!, please login first!");
    return user;
}

//     @user.setter
//     def user(self, value):
//         raise AttributeError("Assigning user not allowed!")
object Authenticator_set_user(const Frame&) { pyx::raise(PyExc_AttributeError, "Assigning user not allowed!"); }

// ---------------------------------------------------------------------------
// class OIDCAuthenticator(Authenticator):
//     """Implementation for OIDC Authentication"""

object py_int(long value) { return pyx::check(PyLong_FromLong(value)); }

// A list of borrowed items.
object py_list(std::initializer_list<handle> items) {
    object list = pyx::list();
    for (handle item : items) pyx::append(list, item);
    return list;
}

// The login's time limits, in seconds: each wait for the listener's answer, and each
// wait for its serve loop to end once the answer is in (or the login has failed).
// The listener's own shutdown() and server_close() wait a bounded time too, so a
// client that keeps a connection open cannot keep the login from ending.
constexpr long kLoginWait = 300;
constexpr long kStopWait = 2;

//     def __init__(self, url, hostname="localhost", dcr_enabled=True, client_id=None, client_secret=None,
//                  *args, **kwargs):
//         self.url = url
//         self.hostname = hostname
//         if dcr_enabled:
//             if client_id is not None or client_secret is not None:
//                 raise ValueError("When dcr_enabled is enabled, client_id and client_secret should be empty!")
//         elif client_id is None or client_secret is None:
//             raise ValueError("When dcr_enabled is disabled, client_id and client_secret should not be empty!")
//         self.dcr_enabled = dcr_enabled
//         self.client_id = client_id
//         self.client_secret = client_secret
//         super().__init__(*args, **kwargs)
object OIDC_init(const Frame& f) {
    handle self = f[0], url = f[1], hostname = f[2], dcr_enabled = f[3], client_id = f[4], client_secret = f[5];
    pyx::setattr(self, ID(url), url);
    pyx::setattr(self, ID(hostname), hostname);
    if (pyx::truthy(dcr_enabled)) {
        if (!client_id.is_none() || !client_secret.is_none())
            pyx::raise(PyExc_ValueError, "When dcr_enabled is enabled, client_id and client_secret should be empty!");
    } else if (client_id.is_none() || client_secret.is_none()) {
        pyx::raise(PyExc_ValueError, "When dcr_enabled is disabled, client_id and client_secret should not be empty!");
    }
    pyx::setattr(self, ID(dcr_enabled), dcr_enabled);
    pyx::setattr(self, ID(client_id), client_id);
    pyx::setattr(self, ID(client_secret), client_secret);
    pyx::call_args(pyx::getattr(f.super(), ID(__init__)), f[6], f[7]);
    return pyx::none();
}

//         address = server.server_address[0]
//         if not ipaddress.ip_address(address).is_loopback:
//             raise ValueError(f"The login listener must bind a loopback address, and {self.hostname!r} "
//                              f"is {address}!")
void check_loopback(handle self, handle server) {
    object ipaddress = pyx::check(PyImport_ImportModule("ipaddress"));
    object address = pyx::getitem(pyx::getattr(server, ID(server_address)), py_int(0));
    object ip = pyx::call(pyx::getattr(ipaddress, ID(ip_address)), {address});
    if (!pyx::truthy(pyx::getattr(ip, ID(is_loopback)))) {
        object message = concat({STR("The login listener must bind a loopback address, and "),
                                 pyx::repr(pyx::getattr(self, ID(hostname))), STR(" is "), pyx::format(address),
                                 STR("!")});
        pyx::raise_with(PyExc_ValueError, {message});
    }
}

//         if self.dcr_enabled:
//             args = {"redirect_uris": [redirect_uri], "application_type": "native",
//                     "response_types": ["code"], "grant_types": ["authorization_code", "refresh_token"],
//                     "token_endpoint_auth_method": "none"}
//             client.register(provider_info["registration_endpoint"], **args)
//         else:
//             info = {"client_id": self.client_id, "client_secret": self.client_secret,
//                     "redirect_uris": [redirect_uri]}
//             if not self.client_secret:
//                 info["token_endpoint_auth_method"] = "none"
//             client_reg = RegistrationResponse(**info)
//             client.store_registration_info(client_reg)
void register_client(const Frame& f, handle client, handle provider_info, handle redirect_uri) {
    handle self = f[0];
    if (pyx::truthy(pyx::getattr(self, ID(dcr_enabled)))) {
        object args = pyx::dict();
        pyx::setitem(args, STR("redirect_uris"), py_list({redirect_uri}));
        pyx::setitem(args, STR("application_type"), STR("native"));
        pyx::setitem(args, STR("response_types"), py_list({STR("code")}));
        pyx::setitem(args, STR("grant_types"), py_list({STR("authorization_code"), STR("refresh_token")}));
        pyx::setitem(args, STR("token_endpoint_auth_method"), STR("none"));
        object endpoint = pyx::getitem(provider_info, STR("registration_endpoint"));
        pyx::call_args(pyx::getattr(client, ID(register)), pyx::tuple({endpoint}), args);
    } else {
        object client_secret = pyx::getattr(self, ID(client_secret));
        object info = pyx::dict();
        pyx::setitem(info, STR("client_id"), pyx::getattr(self, ID(client_id)));
        pyx::setitem(info, STR("client_secret"), client_secret);
        pyx::setitem(info, STR("redirect_uris"), py_list({redirect_uri}));
        if (!pyx::truthy(client_secret)) pyx::setitem(info, STR("token_endpoint_auth_method"), STR("none"));
        object client_reg = pyx::call_args(f.global(ID(RegistrationResponse)), {}, info);
        pyx::call_method(client, ID(store_registration_info), {client_reg});
    }
}

//         args = {"client_id": client.client_id, "response_type": "code",
//                 "scope": ["openid", "offline_access", "profile", "email"], "nonce": nonce,
//                 "redirect_uri": client.registration_response["redirect_uris"][0], "state": state,
//                 "prompt": "consent", **pkce_args}
object authorization_args(handle client, handle nonce, handle state, handle pkce_args) {
    object args = pyx::dict();
    pyx::setitem(args, STR("client_id"), pyx::getattr(client, ID(client_id)));
    pyx::setitem(args, STR("response_type"), STR("code"));
    pyx::setitem(args, STR("scope"), py_list({STR("openid"), STR("offline_access"), STR("profile"), STR("email")}));
    pyx::setitem(args, STR("nonce"), nonce);
    object redirect_uris = pyx::getitem(pyx::getattr(client, ID(registration_response)), STR("redirect_uris"));
    pyx::setitem(args, STR("redirect_uri"), pyx::getitem(redirect_uris, py_int(0)));
    pyx::setitem(args, STR("state"), state);
    pyx::setitem(args, STR("prompt"), STR("consent"));
    pyx::check(PyDict_Update(args.get(), pkce_args.get()));
    return args;
}

//         logged = auth_req.to_dict()
//         logged.update(state="<redacted>", nonce="<redacted>")
//         logger.debug(f"auth_req: {logged}")
void log_authorization_request(const Frame& f, handle auth_req) {
    object logged = pyx::call_method(auth_req, ID(to_dict));
    pyx::call_kw(pyx::getattr(logged, ID(update)), {},
                 {kw{ID(state), STR("<redacted>")}, kw{ID(nonce), STR("<redacted>")}});
    pyx::call_method(f.global(ID(logger)), ID(debug), {concat({STR("auth_req: "), pyx::format(logged)})});
}

//         if not webbrowser.open(login_url, new=0, autoraise=True):
//             print("No web browser could be opened. To log in, open this address in a browser:\n"
//                   + login_url, file=sys.stderr, flush=True)
void open_browser(const Frame& f, handle login_url) {
    object opened = pyx::call_kw(pyx::getattr(f.global(ID(webbrowser)), ID(open)), {login_url},
                                 {kw{ID(new), py_int(0)}, kw{ID(autoraise), Py_True}});
    if (pyx::truthy(opened)) return;
    object sys = pyx::check(PyImport_ImportModule("sys"));
    object text = pyx::add(STR("No web browser could be opened. To log in, open this address in a browser:\n"),
                           login_url);
    pyx::call_kw(f.global(ID(print)), {text},
                 {kw{ID(file), pyx::getattr(sys, ID(stderr))}, kw{ID(flush), Py_True}});
}

//     secret = client.client_secret
//     method = client.registration_response["token_endpoint_auth_method"]
//     if secret and method in ("client_secret_basic", "client_secret_post"):
//         token_provider = zolt_authn.TokenProvider(refresh_token=refresh_token, client_id=client.client_id,
//                                                   token_endpoint_url=provider_info["token_endpoint"],
//                                                   client_secret=secret, client_auth=method)
//     else:
//         token_provider = zolt_authn.TokenProvider(refresh_token=refresh_token, client_id=client.client_id,
//                                                   token_endpoint_url=provider_info["token_endpoint"])
object make_token_provider(const Frame& f, handle client, handle provider_info, handle refresh_token) {
    object token_provider_class = pyx::getattr(f.global(ID(zolt_authn)), ID(TokenProvider));
    object client_id = pyx::getattr(client, ID(client_id));
    object token_endpoint = pyx::getitem(provider_info, STR("token_endpoint"));
    object secret = pyx::getattr(client, ID(client_secret));
    object method = pyx::getitem(pyx::getattr(client, ID(registration_response)), STR("token_endpoint_auth_method"));
    object secret_methods = pyx::tuple({STR("client_secret_basic"), STR("client_secret_post")});
    if (pyx::truthy(secret) && pyx::contains(secret_methods, method)) {
        return pyx::call_kw(token_provider_class, {},
                            {kw{ID(refresh_token), refresh_token},
                             kw{ID(client_id), client_id},
                             kw{ID(token_endpoint_url), token_endpoint},
                             kw{ID(client_secret), secret},
                             kw{ID(client_auth), method}});
    }
    return pyx::call_kw(token_provider_class, {},
                        {kw{ID(refresh_token), refresh_token},
                         kw{ID(client_id), client_id},
                         kw{ID(token_endpoint_url), token_endpoint}});
}

//         try:
//             provider_info = client.provider_config(self.url)
//         except (requests.ConnectionError, requests.Timeout) as exc:
//             raise ExperimentTrackingException(
//                 f"The login provider at '{self.url}' could not be reached ({type(exc).__name__}): "
//                 "check the issuer URL and the network connection.") from exc
object discover_provider(const Frame& f, handle self, handle client) {
    object url = pyx::getattr(self, ID(url));
    try {
        return pyx::call_method(client, ID(provider_config), {url});
    } catch (const pyx::error_already_set&) {
        pyx::Caught e;
        object requests = f.global(ID(requests));
        object unreachable = pyx::tuple({pyx::getattr(requests, ID(ConnectionError)), pyx::getattr(requests, ID(Timeout))});
        if (!e.matches(unreachable)) e.reraise();
        object kind = pyx::getattr(pyx::type_of(e.value()), ID(__name__));
        object message = concat({STR("The login provider at '"), pyx::format(url), STR("' could not be reached ("),
                                 kind, STR("): check the issuer URL and the network connection.")});
        object error = pyx::call(f.global(ID(ExperimentTrackingException)), {message});
        PyException_SetCause(error.get(), pyx::borrow(e.value()).release());  // raise ... from exc
        e.raise_in_handler(error);
    }
}

//     def authenticate(self, **kwargs) -> User:
//         import ipaddress
//         import sys
//
//         self.cleanup()
//         client = Client(client_authn_method=CLIENT_AUTHN_METHOD)
//         state = rndstr(32)
//         nonce = rndstr(32)
//         pkce_args, code_verifier = client.add_code_challenge()
//         queue = Queue()
//         handler = get_disposable_handler(client, state, queue, nonce=nonce, code_verifier=code_verifier)
//         server = HTTPServer((self.hostname, 0), handler)
//         try:
//             <check_loopback>
//             port = server.server_port
//             thread = Thread(target=server.serve_forever, name="zolt-login-listener", daemon=True)
//             thread.start()
//             try:
//                 logger.debug(f"Handler started listening 'http://{self.hostname}':{port}")
//                 redirect_uri = f"http://{self.hostname}:{port}/callback"
//                 <discover_provider>
//                 <register_client>
//                 <authorization_args>
//                 auth_req = client.construct_AuthorizationRequest(request_args=args)
//                 <log_authorization_request>
//                 login_url = auth_req.request(client.authorization_endpoint)
//                 <open_browser>
//                 refresh_token = queue.get(timeout=300)
//                 if isinstance(refresh_token, BaseException):
//                     raise refresh_token
//                 username = queue.get(timeout=300)
//                 thread.join(2)
//             finally:
//                 server.shutdown()
//                 thread.join(2)
//                 logger.debug(f"Handler stopped listening '{self.hostname}':{port}")
//         finally:
//             server.server_close()
//         <make_token_provider>
//         return super().authenticate(**{Authenticator.USER_KEY: User(username),
//                                        Authenticator.TOKEN_PROVIDER_KEY: token_provider})
object OIDC_authenticate(const Frame& f) {
    handle self = f[0];
    pyx::call_method(self, ID(cleanup));
    object client = pyx::call_kw(f.global(ID(Client)), {}, {kw{ID(client_authn_method), f.global(ID(CLIENT_AUTHN_METHOD))}});
    object rndstr = f.global(ID(rndstr));
    object state = pyx::call(rndstr, {py_int(32)});
    object nonce = pyx::call(rndstr, {py_int(32)});
    object pkce[2];
    pyx::unpack(pyx::call_method(client, ID(add_code_challenge)), pkce, 2);
    object& pkce_args = pkce[0];
    object& code_verifier = pkce[1];
    object queue = pyx::call(f.global(ID(Queue)));
    object handler = pyx::call_kw(f.global(ID(get_disposable_handler)), {client, state, queue},
                                  {kw{ID(nonce), nonce}, kw{ID(code_verifier), code_verifier}});
    object hostname = pyx::getattr(self, ID(hostname));
    object server = pyx::call(f.global(ID(HTTPServer)), {pyx::tuple({hostname, py_int(0)}), handler});
    object logger = f.global(ID(logger));

    object provider_info, refresh_token, username;
    pyx::try_finally(
        [&] {
            check_loopback(self, server);
            object port = pyx::getattr(server, ID(server_port));
            object thread = pyx::call_kw(f.global(ID(Thread)), {},
                                         {kw{ID(target), pyx::getattr(server, ID(serve_forever))},
                                          kw{ID(name), STR("zolt-login-listener")},
                                          kw{ID(daemon), Py_True}});
            pyx::call_method(thread, ID(start));
            pyx::try_finally(
                [&] {
                    pyx::call_method(logger, ID(debug),
                                     {concat({STR("Handler started listening 'http://"), pyx::format(hostname),
                                              STR("':"), pyx::format(port)})});
                    object redirect_uri = concat({STR("http://"), pyx::format(hostname), STR(":"),
                                                  pyx::format(port), STR("/callback")});
                    provider_info = discover_provider(f, self, client);
                    register_client(f, client, provider_info, redirect_uri);
                    object args = authorization_args(client, nonce, state, pkce_args);
                    object auth_req = pyx::call_kw(pyx::getattr(client, ID(construct_AuthorizationRequest)), {},
                                                   {kw{ID(request_args), args}});
                    log_authorization_request(f, auth_req);
                    object login_url =
                        pyx::call_method(auth_req, ID(request), {pyx::getattr(client, ID(authorization_endpoint))});
                    open_browser(f, login_url);

                    object get = pyx::getattr(queue, ID(get));
                    refresh_token = pyx::call_kw(get, {}, {kw{ID(timeout), py_int(kLoginWait)}});
                    if (PyExceptionInstance_Check(refresh_token.get())) pyx::raise_instance(refresh_token);
                    username = pyx::call_kw(get, {}, {kw{ID(timeout), py_int(kLoginWait)}});
                    pyx::call_method(thread, ID(join), {py_int(kStopWait)});
                },
                [&] {
                    pyx::call_method(server, ID(shutdown));
                    pyx::call_method(thread, ID(join), {py_int(kStopWait)});
                    pyx::call_method(logger, ID(debug),
                                     {concat({STR("Handler stopped listening '"), pyx::format(hostname), STR("':"),
                                              pyx::format(port)})});
                });
        },
        [&] { pyx::call_method(server, ID(server_close)); });

    object token_provider = make_token_provider(f, client, provider_info, refresh_token);
    object base = f.global(ID(Authenticator));
    object login = pyx::dict();
    pyx::setitem(login, pyx::getattr(base, ID(USER_KEY)), pyx::call(f.global(ID(User)), {username}));
    pyx::setitem(login, pyx::getattr(base, ID(TOKEN_PROVIDER_KEY)), token_provider);
    return pyx::call_args(pyx::getattr(f.super(), ID(authenticate)), {}, login);
}


// ---------------------------------------------------------------------------
// class KervaAuthenticator(Authenticator):
//     """Implementation for Zolt Kerva Cloud Authentication"""

//     def __init__(self, refresh_token, token_endpoint, userinfo_endpoint, client_id=None, *args, **kwargs):
//         self._access_token = None
//         self._refresh_token = refresh_token
//         self._token_endpoint = token_endpoint
//         self._userinfo_endpoint = userinfo_endpoint
//         self._client_id = client_id
//         super().__init__(*args, **kwargs)
object Kerva_init(const Frame& f) {
    handle self = f[0];
    pyx::setattr(self, ID(_access_token), Py_None);
    pyx::setattr(self, ID(_refresh_token), f[1]);
    pyx::setattr(self, ID(_token_endpoint), f[2]);
    pyx::setattr(self, ID(_userinfo_endpoint), f[3]);
    pyx::setattr(self, ID(_client_id), f[4]);
    pyx::call_args(pyx::getattr(f.super(), ID(__init__)), f[5], f[6]);
    return pyx::none();
}

// from urllib.parse import quote_plus
// quote_plus(f"{value}"): a form value, percent-encoded; letters, digits and
// "-._~" stay as they are.
object form_value(handle value) {
    object parse = pyx::check(PyImport_ImportModule("urllib.parse"));
    return pyx::call(pyx::getattr(parse, ID(quote_plus)), {pyx::format(value)});
}

// f"{endpoint}, status: {status_code}"
object endpoint_status(handle endpoint, handle status_code) {
    return concat({pyx::format(endpoint), STR(", status: "), pyx::format(status_code)});
}

bool status_ok(handle status_code) {
    object ok = pyx::check(PyLong_FromLong(200));
    return !pyx::truthy(pyx::compare(status_code, ok, Py_NE));
}

[[noreturn]] void fail(const Frame& f, handle message) {
    pyx::raise_with(f.global(ID(ExperimentTrackingException)), {message});
}

//         provider = self._Authenticator__token_provider
//         newest = getattr(provider, "refresh_token", None)
//         if provider is not None and isinstance(newest, str) and newest:
//             self._refresh_token = newest
//
// A second login of the same object starts from the newest refresh token that the
// token provider of the first one holds: where the platform rotates refresh
// tokens, each refresh of that provider has spent the one stored on the object.
void adopt_newest_refresh_token(handle self) {
    object provider = pyx::getattr(self, ID(_Authenticator__token_provider));
    if (provider.is_none()) return;
    PyObject* raw = PyObject_GetAttr(provider.get(), ID(refresh_token).get());
    if (raw == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyx::raise();
        PyErr_Clear();
        return;
    }
    object newest = pyx::steal(raw);
    if (PyUnicode_Check(newest.get()) && PyUnicode_GetLength(newest.get()) > 0)
        pyx::setattr(self, ID(_refresh_token), newest);
}

//     def authenticate(self, **kwargs) -> User:
//         self.cleanup()
//         <adopt_newest_refresh_token>
//         payload = "refresh_token=" + quote_plus(f"{self._refresh_token}") + "&grant_type=refresh_token"
//         if self._client_id is not None:
//             payload += "&client_id=" + quote_plus(f"{self._client_id}")
//         headers = {"Content-Type": "application/x-www-form-urlencoded"}
//         token_resp = requests.request("POST", self._token_endpoint, headers=headers, data=payload,
//                                       timeout=(10, 30), verify=True, allow_redirects=False)
//         if token_resp.status_code != 200:
//             raise ExperimentTrackingException(
//                 f"Authentication failed for the endpoint: {self._token_endpoint}, status: {token_resp.status_code}!")
//         token_resp_json = token_resp.json()
//         self._access_token = token_resp_json["access_token"]
//         self._refresh_token = token_resp_json["refresh_token"]
//         headers["Authorization"] = f"Bearer {self._access_token}"
//         userinfo_resp = requests.request("GET", self._userinfo_endpoint, headers=headers,
//                                          timeout=(10, 30), verify=True)
//         if userinfo_resp.status_code != 200:
//             raise ExperimentTrackingException(
//                 f"User info request failed for the endpoint: {self._userinfo_endpoint}, "
//                 f"status: {userinfo_resp.status_code}!")
//         userinfo_resp_json = userinfo_resp.json()
//         if "preferred_username" in userinfo_resp_json:
//             username = userinfo_resp_json["preferred_username"]
//         elif "email" in userinfo_resp_json:
//             username = userinfo_resp_json["email"]
//         else:
//             raise ExperimentTrackingException(
//                 "Couldn't find 'preferred_username', 'email' attributes in the userinfo response for the "
//                 f"endpoint: {self._userinfo_endpoint}, status: {userinfo_resp.status_code}")
//         token_provider = zolt_authn.TokenProvider(refresh_token=self._refresh_token, client_id=self._client_id,
//                                                   token_endpoint_url=self._token_endpoint)
//         return super().authenticate(**{Authenticator.USER_KEY: User(username),
//                                        Authenticator.TOKEN_PROVIDER_KEY: token_provider})
object Kerva_authenticate(const Frame& f) {
    handle self = f[0];
    pyx::call_method(self, ID(cleanup));
    adopt_newest_refresh_token(self);

    object payload = concat({STR("refresh_token="), form_value(pyx::getattr(self, ID(_refresh_token))),
                             STR("&grant_type=refresh_token")});
    object client_id = pyx::getattr(self, ID(_client_id));
    if (!client_id.is_none()) payload = concat({payload, STR("&client_id="), form_value(client_id)});
    object headers = pyx::dict();
    pyx::setitem(headers, STR("Content-Type"), STR("application/x-www-form-urlencoded"));

    object token_endpoint = pyx::getattr(self, ID(_token_endpoint));
    object request = pyx::getattr(f.global(ID(requests)), ID(request));
    object token_resp = pyx::call_kw(request, {STR("POST"), token_endpoint},
                                     {kw{ID(headers), headers},
                                      kw{ID(data), payload},
                                      kw{ID(timeout), http_timeout()},
                                      kw{ID(verify), Py_True},
                                      kw{ID(allow_redirects), Py_False}});
    object token_status = pyx::getattr(token_resp, ID(status_code));
    if (!status_ok(token_status)) {
        fail(f, concat({STR("Authentication failed for the endpoint: "), endpoint_status(token_endpoint, token_status),
                        STR("!")}));
    }
    object token_resp_json = pyx::call_method(token_resp, ID(json));
    pyx::setattr(self, ID(_access_token), pyx::getitem(token_resp_json, STR("access_token")));
    pyx::setattr(self, ID(_refresh_token), pyx::getitem(token_resp_json, STR("refresh_token")));

    pyx::setitem(headers, STR("Authorization"),
                 concat({STR("Bearer "), pyx::format(pyx::getattr(self, ID(_access_token)))}));
    object userinfo_endpoint = pyx::getattr(self, ID(_userinfo_endpoint));
    request = pyx::getattr(f.global(ID(requests)), ID(request));
    object userinfo_resp = pyx::call_kw(request, {STR("GET"), userinfo_endpoint},
                                        {kw{ID(headers), headers},
                                         kw{ID(timeout), http_timeout()},
                                         kw{ID(verify), Py_True}});
    object userinfo_status = pyx::getattr(userinfo_resp, ID(status_code));
    if (!status_ok(userinfo_status)) {
        fail(f, concat({STR("User info request failed for the endpoint: "),
                        endpoint_status(userinfo_endpoint, userinfo_status), STR("!")}));
    }
    object userinfo_resp_json = pyx::call_method(userinfo_resp, ID(json));
    object username;
    if (pyx::contains(userinfo_resp_json, STR("preferred_username"))) {
        username = pyx::getitem(userinfo_resp_json, STR("preferred_username"));
    } else if (pyx::contains(userinfo_resp_json, STR("email"))) {
        username = pyx::getitem(userinfo_resp_json, STR("email"));
    } else {
        fail(f, concat({STR("Couldn't find 'preferred_username', 'email' attributes in the userinfo response for "
                            "the endpoint: "),
                        endpoint_status(userinfo_endpoint, userinfo_status)}));
    }

    object token_provider = pyx::call_kw(pyx::getattr(f.global(ID(zolt_authn)), ID(TokenProvider)), {},
                                         {kw{ID(refresh_token), pyx::getattr(self, ID(_refresh_token))},
                                          kw{ID(client_id), pyx::getattr(self, ID(_client_id))},
                                          kw{ID(token_endpoint_url), pyx::getattr(self, ID(_token_endpoint))}});
    object base = f.global(ID(Authenticator));
    object login = pyx::dict();
    pyx::setitem(login, pyx::getattr(base, ID(USER_KEY)), pyx::call(f.global(ID(User)), {username}));
    pyx::setitem(login, pyx::getattr(base, ID(TOKEN_PROVIDER_KEY)), token_provider);
    return pyx::call_args(pyx::getattr(f.super(), ID(authenticate)), {}, login);
}

// ---------------------------------------------------------------------------

int exec_module(PyObject* m) noexcept {
    return pyx::guard_status([&] {
        pyx::Module mod(m);
        mod.import_module("logging");
        mod.import_module("os");
        mod.import_module("webbrowser");
        mod.import_from("abc", {"ABC", "abstractmethod"});
        // The login's listener: both loopback addresses, a thread per connection,
        // bounded waits; see auth/loopback.py.
        mod.import_from_as("zolt_experiment_tracking.auth.loopback", "LoopbackHTTPServer", "HTTPServer");
        mod.import_from("queue", {"Queue"});
        mod.import_from("threading", {"Thread"});
        mod.import_module("zolt_authn");
        mod.import_module("requests");
        mod.import_from("oic", {"rndstr"});
        mod.import_from("oic.oic", {"Client"});
        mod.import_from("oic.oic.message", {"RegistrationResponse"});
        mod.import_from("oic.utils.authn.client", {"CLIENT_AUTHN_METHOD"});
        mod.import_from("zolt_experiment_tracking.auth.user", {"User"});
        mod.import_from("zolt_experiment_tracking.auth.utils", {"get_disposable_handler"});
        mod.import_from("zolt_experiment_tracking.constants",
                        {"ENV_LOGNAME", "ENV_MLFLOW_TRACKING_TOKEN", "ENV_BCK_LOGNAME"});
        mod.import_from("zolt_experiment_tracking.exception", {"ExperimentTrackingException"});
        mod.set("logger", pyx::call_method(mod.get("logging"), ID(getLogger), {mod.name()}));

        object user_class = mod.get("User");
        object bool_type = pyx::borrow(reinterpret_cast<PyObject*>(&PyBool_Type));

        pyx::ClassBuilder base(mod, "Authenticator", {mod.get("ABC")}, {}, "Abstract class for Authentication.");
        base.attr("USER_KEY", STR("USER_KEY"));
        base.attr("TOKEN_PROVIDER_KEY", STR("TOKEN_PROVIDER_KEY"));
        base.def({.name = "__init__",
                  .impl = Authenticator_init,
                  .params = {{"self"}},
                  .varargs = "args",
                  .varkw = "kwargs"});
        base.def_static({.name = "cleanup",
                         .impl = Authenticator_cleanup,
                         .params = {},
                         .doc = "Clearing-up previous authentication envs."});
        pyx::FunctionSpec set_is_authenticated{
            .name = "is_authenticated", .impl = Authenticator_set_is_authenticated, .params = {{"self"}, {"value"}}};
        base.def_property({.name = "is_authenticated",
                           .impl = Authenticator_is_authenticated,
                           .params = {{"self"}},
                           .doc = "Returns True if authenticated. False, otherwise.",
                           .return_annotation = bool_type,
                           .has_return_annotation = true},
                          &set_is_authenticated);
        base.def_decorated(mod.get("abstractmethod"),
                           {.name = "authenticate",
                            .impl = Authenticator_authenticate,
                            .params = {{"self"}},
                            .varkw = "kwargs",
                            .doc = "Start authentication flow.\n"
                                   "        Implementations MUST call this method once authentication is successful",
                            .return_annotation = user_class,
                            .has_return_annotation = true});
        base.def({.name = "token", .impl = Authenticator_token, .params = {{"self"}}, .doc = "Retrieve access token."});
        pyx::FunctionSpec set_user{.name = "user", .impl = Authenticator_set_user, .params = {{"self"}, {"value"}}};
        base.def_property(
            {.name = "user", .impl = Authenticator_user, .params = {{"self"}}, .doc = "Retrieve user name."},
            &set_user);
        mod.set("Authenticator", base.build());

        pyx::ClassBuilder oidc(mod, "OIDCAuthenticator", {mod.get("Authenticator")}, {},
                               "Implementation for OIDC Authentication");
        oidc.def({.name = "__init__",
                  .impl = OIDC_init,
                  .params = {{"self"}, {"url"}, {"hostname"}, {"dcr_enabled"}, {"client_id"}, {"client_secret"}},
                  .varargs = "args",
                  .varkw = "kwargs",
                  .defaults = pyx::tuple({STR("localhost"), Py_True, Py_None, Py_None})});
        oidc.def({.name = "authenticate",
                  .impl = OIDC_authenticate,
                  .params = {{"self"}},
                  .varkw = "kwargs",
                  .return_annotation = user_class,
                  .has_return_annotation = true});
        mod.set("OIDCAuthenticator", oidc.build());

        pyx::ClassBuilder kerva(mod, "KervaAuthenticator", {mod.get("Authenticator")}, {},
                                "Implementation for Zolt Kerva Cloud Authentication");
        kerva.def({.name = "__init__",
                   .impl = Kerva_init,
                   .params = {{"self"}, {"refresh_token"}, {"token_endpoint"}, {"userinfo_endpoint"}, {"client_id"}},
                   .varargs = "args",
                   .varkw = "kwargs",
                   .defaults = pyx::tuple({Py_None})});
        kerva.def({.name = "authenticate",
                   .impl = Kerva_authenticate,
                   .params = {{"self"}},
                   .varkw = "kwargs",
                   .return_annotation = user_class,
                   .has_return_annotation = true});
        mod.set("KervaAuthenticator", kerva.build());
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "authenticator", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PYX_MODULE_INIT(authenticator) { return PyModuleDef_Init(&module_def); }
