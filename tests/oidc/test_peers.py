"""The login peers end to end: a native app on pyoidc logs a user in through
the real provider and the real browser, refreshes its tokens, and sees a denial."""

import time
import webbrowser

import requests

from peers.oidc_provider import STATIC_CONFIDENTIAL_ID

SCOPE = ["openid", "offline_access", "profile", "email"]


def test_registered_native_app_logs_in_and_refreshes(oidc_provider, browser, native_app):
    app = native_app()
    app.register(public=True)

    landed = browser.complete_login(app.authorization_url(SCOPE), "ada.lovelace")
    assert landed.status == 200
    assert landed.headers["cache-control"] == "no-store"
    tokens = app.finish(app.callback.wait())

    id_token = tokens["id_token"]
    assert (id_token["sub"], id_token["preferred_username"], id_token["email"]) == (
        "ada.lovelace", "ada.lovelace", "ada.lovelace@example.com")
    assert 0 < tokens["expires_in"] <= oidc_provider.access_token_ttl
    first_access, first_refresh = tokens["access_token"], tokens["refresh_token"]
    assert oidc_provider.userinfo(first_access)["preferred_username"] == "ada.lovelace"

    time.sleep(tokens["expires_in"] + 1)
    assert oidc_provider.userinfo(first_access) is None  # expired

    refreshed = app.refresh()
    assert oidc_provider.userinfo(refreshed["access_token"])["email"] == "ada.lovelace@example.com"
    # A public client's refresh token rotates; the used one is spent.
    assert refreshed["refresh_token"] != first_refresh
    spent = requests.post(app.provider_info["token_endpoint"], timeout=5, data={
        "grant_type": "refresh_token", "refresh_token": first_refresh,
        "client_id": app.client.client_id})
    assert (spent.status_code, spent.json()["error"]) == (400, "invalid_grant")


def test_preregistered_client_on_localhost(oidc_provider, browser, native_app,
                                           static_client_secret):
    # The static client registered http://localhost/callback without a port.
    app = native_app(host="localhost")
    app.use_static(STATIC_CONFIDENTIAL_ID, static_client_secret)

    # No refresh token unless the request has offline_access with prompt=consent.
    browser.complete_login(app.authorization_url(["openid", "offline_access"], prompt=None),
                           "grace")
    assert "refresh_token" not in app.finish(app.callback.wait())

    browser.complete_login(app.authorization_url(SCOPE), "grace")
    tokens = app.finish(app.callback.wait())
    refreshed = app.refresh()

    # A resource server with confidential credentials may introspect tokens.
    info = oidc_provider.introspect(refreshed["access_token"], STATIC_CONFIDENTIAL_ID,
                                    static_client_secret)
    assert info["active"] is True and info["sub"] == "grace"
    assert tokens["access_token"] != refreshed["access_token"]


def test_denied_consent_reaches_callback_as_access_denied(browser, native_app, monkeypatch):
    app = native_app()
    app.register(public=True)
    # As an application under test would: webbrowser.open returns at once and
    # this thread blocks on its own listener while the browser works.
    opener = browser.opener("mallory", consent=False)
    monkeypatch.setattr(webbrowser, "open", opener)

    webbrowser.open(app.authorization_url(SCOPE), new=0, autoraise=True)
    params = app.callback.wait(timeout=60)

    assert opener.result().status == 200
    assert params["error"] == "access_denied"
    assert params["state"] == app.state
    assert "code" not in params
