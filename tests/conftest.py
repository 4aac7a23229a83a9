"""Shared test setup. Peers (tracking server, identity provider, browser) live in ``peers``."""
