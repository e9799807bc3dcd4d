"""The cloud simulator: the service side of the agent's WebSocket session."""
