-- The assistant's projects and each person's stored chats.

-- kel:up
CREATE TABLE ai_projects (
    id bigserial PRIMARY KEY,
    user_id bigint NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    name text NOT NULL CHECK (length(name) BETWEEN 1 AND 60),
    instructions text NOT NULL DEFAULT '' CHECK (length(instructions) <= 4000),
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX ai_projects_user ON ai_projects (user_id, updated_at DESC);

CREATE TABLE ai_chats (
    id text PRIMARY KEY CHECK (length(id) BETWEEN 8 AND 64),
    user_id bigint NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    project_id bigint REFERENCES ai_projects (id) ON DELETE SET NULL,
    title text NOT NULL DEFAULT 'New chat' CHECK (length(title) BETWEEN 1 AND 80),
    display jsonb NOT NULL DEFAULT '[]',
    history jsonb NOT NULL DEFAULT '[]',
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX ai_chats_user ON ai_chats (user_id, updated_at DESC);
CREATE INDEX ai_chats_project ON ai_chats (project_id) WHERE project_id IS NOT NULL;

-- kel:down
DROP TABLE ai_chats;
DROP TABLE ai_projects;
