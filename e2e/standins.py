"""The stand-in world for end-to-end tests (under dev/world) and a test case owning one."""
from __future__ import annotations

import unittest

from dev.world.standins import (AUTH_URL, DEMO_CMAKE_ARGS, DEV, GATEWAY_PORT, PUBLISHABLE_KEY,  # noqa: F401
                                PYTHON, SERVICE_ORIGIN, SIGNIN_PORT, StandIns, World, agent_project,
                                processes_of, sign_in_with_code)


class WorldTestCase(unittest.TestCase):
    """One World for a whole test class. Subclasses start it in `start_world`; it is stopped
    after the class, and at once when starting fails."""

    @classmethod
    def start_world(cls):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        cls.world = World()
        try:
            cls.start_world()
        except BaseException:
            cls.world.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.world.stop()


class SignedInStudioTestCase(WorldTestCase):
    """A studio with the agent project open, and the sidebar signed in as EMAIL and connected."""

    EMAIL = "producer@tavlo.example"

    @classmethod
    def start_world(cls):
        cls.agent = agent_project(cls.world.home.home)
        cls.world.start(install=True, studio_project=cls.agent)
        cls.session = cls.world.open_app()
        cls.standins = cls.world.standins
        sign_in_with_code(cls.session, cls.standins, cls.EMAIL)
        cls.session.wait_text(".status-pill", "Connected", 60)
