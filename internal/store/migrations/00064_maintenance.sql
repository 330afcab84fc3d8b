-- Preventive maintenance plans per machine and the work orders that carry them out.

-- kel:up
CREATE TABLE maintenance_plans (
    id bigserial PRIMARY KEY,
    machine_id bigint NOT NULL REFERENCES machines (id) ON DELETE CASCADE,
    task text NOT NULL CHECK (length(task) BETWEEN 1 AND 120),
    instructions text NOT NULL DEFAULT '' CHECK (length(instructions) <= 4000),
    priority text NOT NULL DEFAULT 'medium' CHECK (priority IN ('low', 'medium', 'high', 'critical')),
    enabled boolean NOT NULL DEFAULT true,
    interval_count integer CHECK (interval_count BETWEEN 1 AND 1000),
    interval_unit text CHECK (interval_unit IN ('day', 'week', 'month')),
    run_hours double precision CHECK (run_hours > 0),
    run_tag_id bigint REFERENCES tags (id) ON DELETE SET NULL,
    count_limit double precision CHECK (count_limit > 0),
    count_tag_id bigint REFERENCES tags (id) ON DELETE SET NULL,
    lead_days integer NOT NULL DEFAULT 0 CHECK (lead_days BETWEEN 0 AND 365),
    lead_hours double precision NOT NULL DEFAULT 0 CHECK (lead_hours >= 0),
    lead_count double precision NOT NULL DEFAULT 0 CHECK (lead_count >= 0),
    assign_to bigint REFERENCES users (id) ON DELETE SET NULL,
    last_done_at timestamptz NOT NULL DEFAULT now(),
    hours_used double precision NOT NULL DEFAULT 0,
    count_used double precision NOT NULL DEFAULT 0,
    usage_checked_at timestamptz NOT NULL DEFAULT now(),
    usage_error text NOT NULL DEFAULT '',
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    CHECK ((interval_count IS NULL) = (interval_unit IS NULL)),
    CHECK (interval_count IS NOT NULL OR run_hours IS NOT NULL OR count_limit IS NOT NULL)
);
CREATE INDEX maintenance_plans_machine ON maintenance_plans (machine_id);

CREATE TABLE maintenance_work_orders (
    id bigserial PRIMARY KEY,
    machine_id bigint REFERENCES machines (id) ON DELETE SET NULL,
    machine_name text NOT NULL,
    plan_id bigint REFERENCES maintenance_plans (id) ON DELETE SET NULL,
    title text NOT NULL CHECK (length(title) BETWEEN 1 AND 120),
    kind text NOT NULL CHECK (kind IN ('preventive', 'breakdown')),
    priority text NOT NULL DEFAULT 'medium' CHECK (priority IN ('low', 'medium', 'high', 'critical')),
    status text NOT NULL DEFAULT 'open' CHECK (status IN ('open', 'in_progress', 'done', 'cancelled')),
    reason text NOT NULL DEFAULT '',
    assigned_to bigint REFERENCES users (id) ON DELETE SET NULL,
    due_at timestamptz,
    instructions text NOT NULL DEFAULT '',
    notes text NOT NULL DEFAULT '' CHECK (length(notes) <= 4000),
    remarks text NOT NULL DEFAULT '' CHECK (length(remarks) <= 4000),
    minutes_spent integer CHECK (minutes_spent BETWEEN 0 AND 100000),
    spare_parts text[] NOT NULL DEFAULT '{}',
    created_by text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    started_at timestamptz,
    completed_at timestamptz,
    completed_by text NOT NULL DEFAULT '',
    overdue_notified boolean NOT NULL DEFAULT false
);
CREATE INDEX maintenance_work_orders_machine ON maintenance_work_orders (machine_id, created_at DESC);
CREATE INDEX maintenance_work_orders_status ON maintenance_work_orders (status, due_at);
CREATE UNIQUE INDEX maintenance_work_orders_one_open ON maintenance_work_orders (plan_id)
    WHERE status IN ('open', 'in_progress') AND plan_id IS NOT NULL;

-- kel:down
DROP TABLE maintenance_work_orders;
DROP TABLE maintenance_plans;
